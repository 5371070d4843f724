package com.pelnor.zelk.test;

import java.io.IOException;
import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.List;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * Calls every native method of every class packaged in zelk.jar once, with zero
 * handles and null texts, so a native without its C++ definition fails here
 * (UnsatisfiedLinkError) rather than in a host. A zero handle or a null text
 * may be refused with NullPointerException; nothing else may be thrown.
 */
final class EveryNative {
    private EveryNative() {}

    static void run() throws Throwable {
        String jar = System.getProperty("zelk.jar");
        Runner.check(jar != null, "zelk.jar is not set");
        int count = 0;
        for (Class<?> cls : libraryClasses(jar)) {
            for (Method m : Runner.natives(cls)) {
                callOnce(cls, m);
                count++;
            }
        }
        Runner.check(count > 0, "no native method found in " + jar);
        System.out.println(count + " native methods called");
    }

    // Every class the jar packages, loaded through the class path.
    private static List<Class<?>> libraryClasses(String jar) throws IOException, ClassNotFoundException {
        List<Class<?>> out = new ArrayList<>();
        for (String name : libraryClassNames(jar)) out.add(Class.forName(name));
        return out;
    }

    /** The binary names of the classes the jar packages. */
    static List<String> libraryClassNames(String jar) throws IOException {
        List<String> out = new ArrayList<>();
        try (JarFile file = new JarFile(jar)) {
            for (JarEntry e : (Iterable<JarEntry>) file.stream()::iterator) {
                String path = e.getName();
                if (path.endsWith(".class")) out.add(path.replace('/', '.').replaceAll("\\.class$", ""));
            }
        }
        return out;
    }

    private static void callOnce(Class<?> cls, Method m) throws Throwable {
        m.setAccessible(true);
        Object receiver = Modifier.isStatic(m.getModifiers()) ? null : anyInstance(cls);
        Class<?>[] types = m.getParameterTypes();
        Object[] args = new Object[types.length];
        for (int i = 0; i < types.length; i++) args[i] = zero(types[i]);
        Object result;
        try {
            result = m.invoke(receiver, args);
        } catch (InvocationTargetException e) {
            if (e.getCause() instanceof NullPointerException) return;
            throw new AssertionError(cls.getName() + "." + m.getName() + " threw " + e.getCause(), e.getCause());
        }
        // A handle made along the way goes back to its class.
        if (m.getName().equals("new0") && result instanceof Long && (Long) result != 0) {
            Runner.call(cls, "free0", result);
        }
        if (receiver instanceof AutoCloseable) ((AutoCloseable) receiver).close();
    }

    private static Object anyInstance(Class<?> cls) throws ReflectiveOperationException {
        Constructor<?> ctor = cls.getDeclaredConstructors()[0];
        Class<?>[] types = ctor.getParameterTypes();
        Object[] args = new Object[types.length];
        for (int i = 0; i < types.length; i++) args[i] = types[i] == String.class ? "field" : zero(types[i]);
        ctor.setAccessible(true);
        return ctor.newInstance(args);
    }

    private static Object zero(Class<?> type) {
        if (type == long.class) return 0L;
        if (type == int.class) return 0;
        if (type == boolean.class) return false;
        return null;
    }
}
