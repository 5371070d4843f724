package com.pelnor.zelk.observability;

import com.pelnor.zelk.NativeLibrary;

/**
 * The observability module. Construction only checks the configuration
 * handle it is given; no module object is made, so the handle stays 0.
 */
public final class ZELKObservabilityModule implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    private long handle;

    /** @param configHandle the handle of an observability configuration; 0 throws NullPointerException */
    public ZELKObservabilityModule(long configHandle) {
        handle = new0(configHandle);
    }

    @Override
    public void close() {
        long h = handle;
        handle = 0;
        free0(h);
    }

    static native long new0(long configHandle);

    static native void free0(long handle);
}
