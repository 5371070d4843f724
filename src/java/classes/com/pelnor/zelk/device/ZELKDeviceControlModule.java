package com.pelnor.zelk.device;

import com.pelnor.zelk.NativeHandle;

/**
 * The device control module. Construction only checks the configuration
 * handle it is given; no module object is made, so the handle stays 0.
 */
public final class ZELKDeviceControlModule extends NativeHandle {
    /** @param configHandle the handle of a device control configuration; 0 throws NullPointerException */
    public ZELKDeviceControlModule(long configHandle) {
        super(new0(configHandle), ZELKDeviceControlModule::free0);
    }

    static native long new0(long configHandle);

    static native void free0(long handle);
}
