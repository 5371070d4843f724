package com.pelnor.zelk.database;

import com.pelnor.zelk.NativeHandle;

/**
 * A PostgreSQL database configuration: defaults that the environment
 * variables ZELK_DB_HOST, ZELK_DB_PORT, ZELK_DB_NAME, ZELK_DB_USER and
 * ZELK_DB_PASSWORD override, read when the object is created.
 */
public final class ZELKDatabaseConfig extends NativeHandle {
    public ZELKDatabaseConfig() {
        super(new0(), ZELKDatabaseConfig::free0);
    }

    static native long new0();

    static native void free0(long handle);
}
