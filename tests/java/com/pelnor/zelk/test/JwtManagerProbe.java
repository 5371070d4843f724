package com.pelnor.zelk.test;

import com.pelnor.zelk.auth.ZELKJWTManager;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.function.Supplier;

/**
 * Child process: a virtual machine whose first and only calls into the
 * library are the JWT manager's, so no other class has loaded the library
 * for it. Writes one line per call: the call, then its result or what it threw.
 */
public final class JwtManagerProbe {
    private JwtManagerProbe() {}

    public static void main(String[] args) {
        report("generateToken(0)", () -> ZELKJWTManager.generateToken(0));
        report("validateToken(0)", () -> ZELKJWTManager.validateToken(0));
        report("generateToken(4096)", () -> ZELKJWTManager.generateToken(0x1000));
        report("validateToken(4096)", () -> ZELKJWTManager.validateToken(0x1000));
    }

    private static void report(String call, Supplier<Object> body) {
        String outcome;
        try {
            outcome = String.valueOf(body.get());
        } catch (Throwable t) {
            outcome = t.getClass().getName() + ": " + t.getMessage();
        }
        System.out.println(call + " -> " + outcome);
    }

    /** Runs the probe; returns every line it wrote, its error stream's included. */
    static List<String> run() throws Exception {
        Process child = Runner.childJvm(JwtManagerProbe.class).start();
        List<String> lines = new ArrayList<>();
        try (BufferedReader out =
                new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line = out.readLine(); line != null; line = out.readLine()) lines.add(line);
        }
        Runner.checkEquals(0, child.waitFor());
        return lines;
    }
}
