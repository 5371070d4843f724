package com.pelnor.zelk.test;

import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/** A dependency-free test runner and the reflection helpers the tests share. */
final class Runner {
    interface Body {
        void run() throws Throwable;
    }

    private int passed;
    private int failed;

    void test(String name, Body body) {
        try {
            body.run();
            passed++;
        } catch (Throwable t) {
            failed++;
            System.out.println("FAILED: " + name + ": " + t);
            t.printStackTrace(System.out);
        }
    }

    int finish() {
        System.out.println(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }

    static void check(boolean ok, String what) {
        if (!ok) throw new AssertionError(what);
    }

    static void checkEquals(Object expected, Object actual) {
        if (expected == null ? actual != null : !expected.equals(actual)) {
            throw new AssertionError("expected <" + expected + "> but was <" + actual + ">");
        }
    }

    /** Runs body and returns what it threw, failing unless it is a {@code type} with {@code message}. */
    static <T extends Throwable> T expectThrows(Class<T> type, String message, Body body) {
        try {
            body.run();
        } catch (Throwable t) {
            if (!type.isInstance(t)) throw new AssertionError("expected " + type.getName() + " but got " + t, t);
            checkEquals(message, t.getMessage());
            return type.cast(t);
        }
        throw new AssertionError("expected " + type.getName() + " \"" + message + "\", nothing thrown");
    }

    static List<Method> natives(Class<?> cls) {
        List<Method> out = new ArrayList<>();
        for (Method m : cls.getDeclaredMethods()) {
            if (java.lang.reflect.Modifier.isNative(m.getModifiers())) out.add(m);
        }
        return out;
    }

    static Method nativeMethod(Class<?> cls, String name) {
        for (Method m : natives(cls)) {
            if (m.getName().equals(name)) {
                m.setAccessible(true);
                return m;
            }
        }
        throw new AssertionError(cls.getName() + " has no native " + name);
    }

    /** Calls a native method (static, or on {@code receiver}), rethrowing what it throws. */
    static Object call(Object receiver, Class<?> cls, String name, Object... args) throws Throwable {
        try {
            return nativeMethod(cls, name).invoke(receiver, args);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }

    static Object call(Class<?> cls, String name, Object... args) throws Throwable {
        return call(null, cls, name, args);
    }

    /** A new virtual machine, checked like this one, that runs {@code main} on this class and library path. */
    static ProcessBuilder childJvm(Class<?> main, String... args) {
        List<String> command = new ArrayList<>(List.of(
                Paths.get(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("java.class.path"), main.getName()));
        command.addAll(List.of(args));
        return new ProcessBuilder(command).redirectErrorStream(true);
    }

    static long handleOf(Object obj) throws ReflectiveOperationException {
        Field f = com.pelnor.zelk.NativeHandle.class.getDeclaredField("handle");
        f.setAccessible(true);
        return f.getLong(obj);
    }
}
