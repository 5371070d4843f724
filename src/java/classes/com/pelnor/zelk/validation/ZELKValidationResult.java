package com.pelnor.zelk.validation;

import com.pelnor.zelk.NativeHandle;

/** The outcome of a validation. */
public final class ZELKValidationResult extends NativeHandle {
    ZELKValidationResult(long handle) {
        super(handle, ZELKValidationResult::free0);
    }

    public boolean isValid() {
        return isValid(handle);
    }

    static native boolean isValid(long handle);

    static native void free0(long handle);
}
