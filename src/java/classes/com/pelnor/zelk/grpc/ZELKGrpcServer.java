package com.pelnor.zelk.grpc;

import com.pelnor.zelk.NativeHandle;

/**
 * The gRPC server is reached from Python only: no object is made here,
 * so the handle stays 0.
 */
public final class ZELKGrpcServer extends NativeHandle {
    public ZELKGrpcServer() {
        super(new0(), ZELKGrpcServer::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
