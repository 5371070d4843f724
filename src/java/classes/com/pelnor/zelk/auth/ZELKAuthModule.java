package com.pelnor.zelk.auth;

import com.pelnor.zelk.NativeHandle;

/**
 * The authentication module. Construction only checks the configuration
 * handle it is given; no module object is made, so the handle stays 0.
 */
public final class ZELKAuthModule extends NativeHandle {
    /** @param configHandle the handle of a ZELKAuthConfig; 0 throws NullPointerException */
    public ZELKAuthModule(long configHandle) {
        super(new0(configHandle), ZELKAuthModule::free0);
    }

    static native long new0(long configHandle);

    static native void free0(long handle);
}
