package com.pelnor.zelk.fs;

import com.pelnor.zelk.NativeHandle;

/** The project file-system helper rooted at the current directory. */
public final class ZELKFileSystem extends NativeHandle {
    public ZELKFileSystem() {
        super(new0(), ZELKFileSystem::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
