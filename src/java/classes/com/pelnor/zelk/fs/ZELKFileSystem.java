package com.pelnor.zelk.fs;

import com.pelnor.zelk.NativeLibrary;

/** The project file-system helper rooted at the current directory. */
public final class ZELKFileSystem implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    private long handle;

    public ZELKFileSystem() {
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
