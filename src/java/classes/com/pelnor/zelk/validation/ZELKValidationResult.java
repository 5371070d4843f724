package com.pelnor.zelk.validation;

import com.pelnor.zelk.NativeLibrary;

/** The outcome of a validation. */
public final class ZELKValidationResult implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    private long handle;

    ZELKValidationResult(long handle) {
        this.handle = handle;
    }

    public boolean isValid() {
        return isValid(handle);
    }

    @Override
    public void close() {
        long h = handle;
        handle = 0;
        free0(h);
    }

    static native boolean isValid(long handle);

    static native void free0(long handle);
}
