package com.pelnor.zelk.hooks;

import com.pelnor.zelk.NativeHandle;

/** An empty hook bus. */
public final class ZELKHookBus extends NativeHandle {
    public ZELKHookBus() {
        super(new0(), ZELKHookBus::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
