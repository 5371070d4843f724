package com.pelnor.zelk.cache;

import com.pelnor.zelk.NativeHandle;

/** A cache statistics snapshot, as {@link ZELKCacheModule#getStats()} returns it. */
public final class ZELKCacheStats extends NativeHandle {
    ZELKCacheStats(long handle) {
        super(handle, ZELKCacheStats::free0);
    }

    public long getHits() {
        return getHits(handle);
    }

    public long getMisses() {
        return getMisses(handle);
    }

    static native long getHits(long handle);

    static native long getMisses(long handle);

    static native void free0(long handle);
}
