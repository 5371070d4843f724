package com.pelnor.zelk.config;

import com.pelnor.zelk.NativeLibrary;

/** A configuration manager; Java cannot create one yet, so its handle stays 0. */
public final class ZELKConfigManager implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    private long handle;

    public ZELKConfigManager() {
        handle = new0();
    }

    @Override
    public void close() {
        long h = handle;
        handle = 0;
        free0(h);
    }

    static native long new0();

    static native void free0(long handle);
}
