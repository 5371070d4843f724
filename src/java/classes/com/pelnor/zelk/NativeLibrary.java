package com.pelnor.zelk;

/** Loads libzelk_jni once; every class with native methods calls {@link #load()} first. */
public final class NativeLibrary {
    private static boolean loaded;

    private NativeLibrary() {}

    public static synchronized void load() {
        if (!loaded) {
            System.loadLibrary("zelk_jni");
            loaded = true;
        }
    }
}
