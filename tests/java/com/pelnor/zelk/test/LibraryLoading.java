package com.pelnor.zelk.test;

import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/**
 * Every class with native methods must ask for the library when it is
 * initialized (in its own static initializer or in a base class's), or its
 * first native call fails with UnsatisfiedLinkError in a virtual machine
 * where no other class has loaded the library yet. Each class is initialized
 * here in a class loader of its own over zelk.jar, which records the request
 * and refuses it, so nothing is loaded and this virtual machine is untouched.
 */
final class LibraryLoading {
    private LibraryLoading() {}

    private static final class FreshLoader extends URLClassLoader {
        boolean asked;

        FreshLoader(URL jar) {
            super(new URL[] {jar}, ClassLoader.getPlatformClassLoader());
        }

        @Override
        protected String findLibrary(String name) {
            asked = true;
            throw new UnsatisfiedLinkError("not loaded by this check: " + name);
        }
    }

    static void run() throws Throwable {
        String jar = System.getProperty("zelk.jar");
        Runner.check(jar != null, "zelk.jar is not set");
        URL url = Paths.get(jar).toUri().toURL();
        List<String> silent = new ArrayList<>();
        int checked = 0;
        for (String name : EveryNative.libraryClassNames(jar)) {
            try (FreshLoader loader = new FreshLoader(url)) {
                if (Runner.natives(Class.forName(name, false, loader)).isEmpty()) continue;
                checked++;
                try {
                    Class.forName(name, true, loader);
                } catch (LinkageError refused) {
                    // The refusal above, as the initializer passes it on.
                }
                if (!loader.asked) silent.add(name);
            }
        }
        Runner.check(checked > 0, "no class with native methods in " + jar);
        Runner.checkEquals(List.of(), silent);
    }
}
