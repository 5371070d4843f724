package com.pelnor.zelk.grpc;

import com.pelnor.zelk.NativeHandle;

/**
 * The gRPC client is reached from Python only: no object is made here,
 * so the handle stays 0.
 */
public final class ZELKGrpcClient extends NativeHandle {
    public ZELKGrpcClient() {
        super(new0(), ZELKGrpcClient::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
