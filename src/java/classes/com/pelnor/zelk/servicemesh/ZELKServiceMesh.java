package com.pelnor.zelk.servicemesh;

import com.pelnor.zelk.NativeHandle;

/**
 * The service mesh. Construction only checks the configuration handle it is
 * given; no mesh object is made, so the handle stays 0.
 */
public final class ZELKServiceMesh extends NativeHandle {
    /** @param configHandle the handle of a service-mesh configuration; 0 throws NullPointerException */
    public ZELKServiceMesh(long configHandle) {
        super(new0(configHandle), ZELKServiceMesh::free0);
    }

    static native long new0(long configHandle);

    static native void free0(long handle);
}
