package com.pelnor.zelk.test;

import java.io.IOException;
import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

/**
 * Calls every native method of every compiled library class once, with zero
 * handles and null texts, so a native without its C++ definition fails here
 * (UnsatisfiedLinkError) rather than in a host. A zero handle or a null text
 * may be refused with NullPointerException; nothing else may be thrown.
 */
final class EveryNative {
    private EveryNative() {}

    static void run() throws Throwable {
        String dir = System.getProperty("zelk.classes.dir");
        Runner.check(dir != null, "zelk.classes.dir is not set");
        int count = 0;
        for (Class<?> cls : libraryClasses(Paths.get(dir))) {
            for (Method m : Runner.natives(cls)) {
                callOnce(cls, m);
                count++;
            }
        }
        Runner.check(count > 0, "no native method found under " + dir);
        System.out.println(count + " native methods called");
    }

    private static List<Class<?>> libraryClasses(Path root) throws IOException, ClassNotFoundException {
        List<Class<?>> out = new ArrayList<>();
        try (Stream<Path> files = Files.walk(root)) {
            for (Path p : (Iterable<Path>) files.filter(f -> f.toString().endsWith(".class"))::iterator) {
                String name = root.relativize(p).toString().replace('/', '.').replaceAll("\\.class$", "");
                out.add(Class.forName(name));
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
