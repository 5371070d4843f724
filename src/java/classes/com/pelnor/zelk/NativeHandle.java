package com.pelnor.zelk;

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

    protected NativeHandle(long handle) {
        this.handle = handle;
    }

    /** Releases what {@code handle} points to; called at most once per object. */
    protected abstract void release(long handle);

    @Override
    public final void close() {
        long h = handle;
        handle = 0;
        release(h);
    }
}
