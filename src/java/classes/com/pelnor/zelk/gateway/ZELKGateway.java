package com.pelnor.zelk.gateway;

import com.pelnor.zelk.NativeHandle;

/** A gateway over the default gateway configuration. */
public final class ZELKGateway extends NativeHandle {
    public ZELKGateway() {
        super(new0(), ZELKGateway::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
