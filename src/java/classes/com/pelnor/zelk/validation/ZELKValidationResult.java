package com.pelnor.zelk.validation;

import com.pelnor.zelk.NativeHandle;

/** The outcome of a validation. */
public final class ZELKValidationResult extends NativeHandle {
    ZELKValidationResult(long handle) {
        super(handle);
    }

    public boolean isValid() {
        return isValid(handle);
    }

    @Override
    protected void release(long handle) {
        free0(handle);
    }

    static native boolean isValid(long handle);

    static native void free0(long handle);
}
