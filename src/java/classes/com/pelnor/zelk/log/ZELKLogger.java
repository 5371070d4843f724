package com.pelnor.zelk.log;

import com.pelnor.zelk.NativeHandle;

/**
 * A logger over the default log configuration, writing under the current
 * directory's data root; its writer thread starts with it.
 */
public final class ZELKLogger extends NativeHandle {
    public ZELKLogger() {
        super(new0(), ZELKLogger::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
