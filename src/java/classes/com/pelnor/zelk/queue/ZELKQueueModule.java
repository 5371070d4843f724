package com.pelnor.zelk.queue;

import com.pelnor.zelk.NativeHandle;

/**
 * The queue module. Construction only checks the configuration handle it is
 * given; no module object is made, so the handle stays 0.
 */
public final class ZELKQueueModule extends NativeHandle {
    /** @param configHandle the handle of a queue configuration; 0 throws NullPointerException */
    public ZELKQueueModule(long configHandle) {
        super(new0(configHandle), ZELKQueueModule::free0);
    }

    static native long new0(long configHandle);

    static native void free0(long handle);
}
