package com.pelnor.zelk;

/** A flat map of dotted configuration keys to texts; empty when made from Java. */
public final class ZELKConfig extends NativeHandle {
    public ZELKConfig() {
        super(new0(), ZELKConfig::free0);
    }

    /** The value stored under exactly {@code key}, or null when absent. */
    public String get(String key) {
        return get(handle, key);
    }

    static native long new0();

    static native String get(long handle, String key);

    static native void free0(long handle);
}
