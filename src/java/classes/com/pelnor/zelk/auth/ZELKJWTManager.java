package com.pelnor.zelk.auth;

import com.pelnor.zelk.NativeLibrary;

/**
 * The JWT manager's Java entries. No manager is made or reached through
 * Java: each entry checks the handle it is given and returns its empty
 * result.
 */
public final class ZELKJWTManager {
    // Its natives may be a host's first call into the library.
    static {
        NativeLibrary.load();
    }

    private ZELKJWTManager() {}

    /** @param handle a JWT manager handle; 0 throws NullPointerException
     *  @return null */
    public static native String generateToken(long handle);

    /** @param handle a JWT manager handle; 0 throws NullPointerException
     *  @return false */
    public static native boolean validateToken(long handle);
}
