package com.pelnor.zelk.cache;

import com.pelnor.zelk.NativeHandle;

/**
 * A cache module built from a copy of a {@link ZELKCacheConfig}: its backend
 * is the one the configuration names, or memory when Redis cannot be
 * reached. From Java the module is built and held only: {@code get},
 * {@code exists}, {@code set} and {@code delete} check their arguments and
 * store or return nothing, and {@code getStats} returns statistics with every
 * counter 0.
 */
public final class ZELKCacheModule extends NativeHandle {
    /**
     * Builds the module from a copy of the configuration behind
     * {@code configHandle}; construction completes before it returns.
     * A handle of 0 throws NullPointerException.
     */
    public ZELKCacheModule(long configHandle) {
        super(new0(configHandle), ZELKCacheModule::free0);
    }

    /** Always null: nothing is read. */
    public String get(String key) {
        return get(handle, key);
    }

    /** Always false. */
    public boolean exists(String key) {
        return exists(handle, key);
    }

    /** Stores nothing. */
    public void set(String key, String value) {
        set(handle, key, value);
    }

    /** Deletes nothing. */
    public void delete(String key) {
        delete(handle, key);
    }

    /** New statistics, every counter 0. */
    public ZELKCacheStats getStats() {
        return new ZELKCacheStats(getStats(handle));
    }

    static native long new0(long configHandle);

    static native String get(long handle, String key);

    static native boolean exists(long handle, String key);

    static native void set(long handle, String key, String value);

    static native void delete(long handle, String key);

    static native long getStats(long handle);

    static native void free0(long handle);
}
