package com.pelnor.zelk;

/**
 * A failed library operation, carrying the error's display text. Native
 * methods throw it by class name with that one text.
 */
public class ZELKError extends RuntimeException {
    private static final long serialVersionUID = 1L;

    static {
        NativeLibrary.load();
    }

    public ZELKError(String message) {
        super(message);
    }

    // A handle to a library error value. No native method creates one yet;
    // they exist so that a host holding such a handle can read and release it.
    static native String getMessage(long handle);

    static native void free0(long handle);
}
