package com.pelnor.zelk.validation;

import com.pelnor.zelk.NativeLibrary;

/** The ready-made field checks. */
public final class ZELKValidationModule {
    static {
        NativeLibrary.load();
    }

    private ZELKValidationModule() {}

    /** Field "email": a valid e-mail address of at most 255 characters. */
    public static ZELKValidationResult validateEmail(String value) {
        return new ZELKValidationResult(nativeValidateEmail(value));
    }

    /** Field "username": not empty, 3 to 32 characters, letters and digits only. */
    public static ZELKValidationResult validateUsername(String value) {
        return new ZELKValidationResult(nativeValidateUsername(value));
    }

    static native long nativeValidateEmail(String value);

    static native long nativeValidateUsername(String value);
}
