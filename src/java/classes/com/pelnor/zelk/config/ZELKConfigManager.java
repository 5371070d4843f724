package com.pelnor.zelk.config;

import com.pelnor.zelk.NativeHandle;

/** A configuration manager; Java cannot create one yet, so its handle stays 0. */
public final class ZELKConfigManager extends NativeHandle {
    public ZELKConfigManager() {
        super(new0());
    }

    @Override
    protected void release(long handle) {
        free0(handle);
    }

    static native long new0();

    static native void free0(long handle);
}
