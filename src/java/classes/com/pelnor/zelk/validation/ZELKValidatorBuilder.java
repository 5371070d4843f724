package com.pelnor.zelk.validation;

import com.pelnor.zelk.NativeHandle;

/** Describes a field to validate; Java adds no rules, so its runner has none. */
public final class ZELKValidatorBuilder extends NativeHandle {
    public ZELKValidatorBuilder(String field) {
        super(new0(field), ZELKValidatorBuilder::free0);
    }

    /**
     * Consumes this builder (its handle becomes 0) and returns the handle of
     * the validation runner built from it.
     */
    public long build() {
        return build(handle);
    }

    static native long new0(String field);

    // Zeroes this object's handle when it takes the builder.
    native long build(long handle);

    static native void free0(long handle);
}
