package com.pelnor.zelk;

import java.util.function.LongConsumer;

/**
 * A Java object that owns one library object through its handle (the
 * object's address, 0 for none). Closing releases the object once; native
 * methods that consume the object zero {@code handle} themselves.
 */
public abstract class NativeHandle implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    // Read by name from native code; keep the name and type.
    protected long handle;

    // The class's free0: releases what a handle points to.
    private final LongConsumer release;

    protected NativeHandle(long handle, LongConsumer release) {
        this.handle = handle;
        this.release = release;
    }

    @Override
    public final void close() {
        long h = handle;
        handle = 0;
        release.accept(h);
    }
}
