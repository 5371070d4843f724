package com.pelnor.zelk;

/** Collects configuration files and builds the application. */
public final class ZELKAppBuilder extends NativeHandle {
    public ZELKAppBuilder() {
        super(new0(), ZELKAppBuilder::free0);
    }

    /**
     * Adds a configuration file. The builder moves to a new handle that this
     * object then holds; after a {@link ZELKError} this object holds none.
     */
    public ZELKAppBuilder withConfig(String path) {
        handle = withConfig(handle, path);
        return this;
    }

    /** Consumes this builder (its handle becomes 0) and builds the application. */
    public ZELKAppRuntime build() {
        return new ZELKAppRuntime(build(handle));
    }

    static native long new0();

    // Both zero this object's handle when they take the builder.
    native long withConfig(long handle, String path);

    native long build(long handle);

    static native void free0(long handle);
}
