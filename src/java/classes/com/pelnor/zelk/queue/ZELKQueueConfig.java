package com.pelnor.zelk.queue;

import com.pelnor.zelk.NativeHandle;

/** The message queue configuration with its defaults (the in-process backend). */
public final class ZELKQueueConfig extends NativeHandle {
    public ZELKQueueConfig() {
        super(new0(), ZELKQueueConfig::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
