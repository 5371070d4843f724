package com.pelnor.zelk.auth;

import com.pelnor.zelk.NativeHandle;

/** The default authentication settings (JWT secret from ZELK_JWT_SECRET, or a fresh random one). */
public final class ZELKAuthConfig extends NativeHandle {
    public ZELKAuthConfig() {
        super(new0(), ZELKAuthConfig::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
