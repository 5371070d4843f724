package com.pelnor.zelk.ws;

import com.pelnor.zelk.NativeHandle;

/**
 * The WebSocket client is reached from Python only: no object is made here,
 * so the handle stays 0.
 */
public final class ZELKWSClient extends NativeHandle {
    public ZELKWSClient() {
        super(new0(), ZELKWSClient::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
