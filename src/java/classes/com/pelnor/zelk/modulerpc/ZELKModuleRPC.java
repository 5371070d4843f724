package com.pelnor.zelk.modulerpc;

import com.pelnor.zelk.NativeHandle;

/**
 * A module RPC registry handle. Java makes none (the handle stays 0), but
 * releasing a handle made by the C face's zelk_module_rpc_new works here too.
 */
public final class ZELKModuleRPC extends NativeHandle {
    public ZELKModuleRPC() {
        super(new0(), ZELKModuleRPC::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
