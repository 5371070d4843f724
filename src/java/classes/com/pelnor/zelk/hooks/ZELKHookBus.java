package com.pelnor.zelk.hooks;

import com.pelnor.zelk.NativeLibrary;

/** An empty hook bus. */
public final class ZELKHookBus implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    private long handle;

    public ZELKHookBus() {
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
