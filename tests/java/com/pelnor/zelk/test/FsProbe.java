package com.pelnor.zelk.test;

import com.pelnor.zelk.fs.ZELKFileSystem;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Child process of the file-system test: a virtual machine cannot start in a
 * directory that is gone, so the parent removes this one's directory after
 * it has started and then lets it make the helper.
 */
public final class FsProbe {
    private FsProbe() {}

    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        System.out.flush();
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
        try (ZELKFileSystem fs = new ZELKFileSystem()) {
            System.out.println(Runner.handleOf(fs) != 0 ? "made" : "no handle");
        }
    }

    /** Runs the probe with its working directory removed; returns its last line. */
    static String runInRemovedDirectory() throws Exception {
        Path dir = Files.createTempDirectory("zelk_fs_probe");
        Process child = Runner.childJvm(FsProbe.class).directory(dir.toFile()).start();
        BufferedReader out = new BufferedReader(new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
        Runner.checkEquals("ready", out.readLine());
        Files.delete(dir);
        child.getOutputStream().write('\n');
        child.getOutputStream().flush();
        String last = null;
        for (String line = out.readLine(); line != null; line = out.readLine()) last = line;
        Runner.checkEquals(0, child.waitFor());
        return last;
    }
}
