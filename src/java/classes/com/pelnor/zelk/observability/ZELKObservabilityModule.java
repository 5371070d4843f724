package com.pelnor.zelk.observability;

import com.pelnor.zelk.NativeHandle;

/**
 * The observability module. Construction only checks the configuration
 * handle it is given; no module object is made, so the handle stays 0.
 */
public final class ZELKObservabilityModule extends NativeHandle {
    /** @param configHandle the handle of an observability configuration; 0 throws NullPointerException */
    public ZELKObservabilityModule(long configHandle) {
        super(new0(configHandle), ZELKObservabilityModule::free0);
    }

    static native long new0(long configHandle);

    static native void free0(long handle);
}
