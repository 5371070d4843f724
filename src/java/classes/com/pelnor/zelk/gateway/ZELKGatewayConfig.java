package com.pelnor.zelk.gateway;

import com.pelnor.zelk.NativeHandle;

/** The gateway configuration with its defaults. */
public final class ZELKGatewayConfig extends NativeHandle {
    public ZELKGatewayConfig() {
        super(new0(), ZELKGatewayConfig::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
