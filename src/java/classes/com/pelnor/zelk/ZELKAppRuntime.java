package com.pelnor.zelk;

/** A built application. Java cannot run its lifecycle; it only holds it. */
public final class ZELKAppRuntime extends NativeHandle {
    ZELKAppRuntime(long handle) {
        super(handle, ZELKAppRuntime::free0);
    }

    /** Always false: an application is never running on Java's behalf. */
    public boolean isRunning() {
        return isRunning(handle);
    }

    /** Does nothing beyond checking the handle: nothing runs to be shut down. */
    public void shutdown() {
        shutdown(handle);
    }

    static native boolean isRunning(long handle);

    static native void shutdown(long handle);

    static native void free0(long handle);
}
