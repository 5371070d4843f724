package com.pelnor.zelk.cache;

import com.pelnor.zelk.NativeHandle;

/**
 * The cache settings, made with their defaults: enabled, default TTL 3600
 * seconds, 512 MB, cleanup every 300 seconds, the memory backend, the Redis
 * URL "redis://127.0.0.1:6379" and a pool size of 10.
 */
public final class ZELKCacheConfig extends NativeHandle {
    public ZELKCacheConfig() {
        super(new0(), ZELKCacheConfig::free0);
    }

    /** The backend: 1 Redis, 2 Hybrid, any other value Memory. */
    public void setBackendType(int type) {
        setBackendType(handle, type);
    }

    /** The default TTL in seconds; a negative value is taken as its unsigned 64-bit pattern. */
    public void setDefaultTtlSecs(long seconds) {
        setDefaultTtlSecs(handle, seconds);
    }

    public void setEnabled(boolean enabled) {
        setEnabled(handle, enabled);
    }

    public void setRedisUrl(String url) {
        setRedisUrl(handle, url);
    }

    static native long new0();

    static native void free0(long handle);

    static native void setBackendType(long handle, int type);

    static native void setDefaultTtlSecs(long handle, long seconds);

    static native void setEnabled(long handle, boolean enabled);

    static native void setRedisUrl(long handle, String url);
}
