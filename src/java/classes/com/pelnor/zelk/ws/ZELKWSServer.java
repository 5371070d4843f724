package com.pelnor.zelk.ws;

import com.pelnor.zelk.NativeHandle;

/**
 * The WebSocket server is reached from Python only: no object is made here,
 * so the handle stays 0.
 */
public final class ZELKWSServer extends NativeHandle {
    public ZELKWSServer() {
        super(new0(), ZELKWSServer::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
