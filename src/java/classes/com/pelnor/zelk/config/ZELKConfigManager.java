package com.pelnor.zelk.config;

import com.pelnor.zelk.NativeHandle;

/** A configuration manager; Java cannot create one yet, so its handle stays 0. */
public final class ZELKConfigManager extends NativeHandle {
    public ZELKConfigManager() {
        super(new0(), ZELKConfigManager::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
