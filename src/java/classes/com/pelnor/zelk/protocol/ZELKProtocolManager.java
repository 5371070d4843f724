package com.pelnor.zelk.protocol;

import com.pelnor.zelk.NativeHandle;

/**
 * The protocol manager is reached from Python only: no object is made here,
 * so the handle stays 0.
 */
public final class ZELKProtocolManager extends NativeHandle {
    public ZELKProtocolManager() {
        super(new0(), ZELKProtocolManager::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
