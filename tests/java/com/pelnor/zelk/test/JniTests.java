package com.pelnor.zelk.test;

import static com.pelnor.zelk.test.Runner.call;
import static com.pelnor.zelk.test.Runner.check;
import static com.pelnor.zelk.test.Runner.checkEquals;
import static com.pelnor.zelk.test.Runner.expectThrows;
import static com.pelnor.zelk.test.Runner.handleOf;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

import com.pelnor.zelk.ZELKAppBuilder;
import com.pelnor.zelk.ZELKAppRuntime;
import com.pelnor.zelk.ZELKConfig;
import com.pelnor.zelk.ZELKError;
import com.pelnor.zelk.cache.ZELKCacheConfig;
import com.pelnor.zelk.cache.ZELKCacheModule;
import com.pelnor.zelk.cache.ZELKCacheStats;
import com.pelnor.zelk.auth.ZELKAuthConfig;
import com.pelnor.zelk.auth.ZELKAuthModule;
import com.pelnor.zelk.auth.ZELKJWTManager;
import com.pelnor.zelk.config.ZELKConfigManager;
import com.pelnor.zelk.database.ZELKDatabaseConfig;
import com.pelnor.zelk.device.ZELKDeviceControlModule;
import com.pelnor.zelk.fs.ZELKFileSystem;
import com.pelnor.zelk.gateway.ZELKGateway;
import com.pelnor.zelk.gateway.ZELKGatewayConfig;
import com.pelnor.zelk.grpc.ZELKGrpcClient;
import com.pelnor.zelk.grpc.ZELKGrpcServer;
import com.pelnor.zelk.servicemesh.ZELKServiceMesh;
import com.pelnor.zelk.hooks.ZELKHookBus;
import com.pelnor.zelk.log.ZELKLogger;
import com.pelnor.zelk.modulerpc.ZELKModuleRPC;
import com.pelnor.zelk.observability.ZELKObservabilityModule;
import com.pelnor.zelk.protocol.ZELKProtocolManager;
import com.pelnor.zelk.queue.ZELKQueueConfig;
import com.pelnor.zelk.queue.ZELKQueueModule;
import com.pelnor.zelk.validation.ZELKValidationModule;
import com.pelnor.zelk.validation.ZELKValidationResult;
import com.pelnor.zelk.validation.ZELKValidatorBuilder;
import com.pelnor.zelk.ws.ZELKWSClient;
import com.pelnor.zelk.ws.ZELKWSServer;

/** The Java face, run with -Xcheck:jni. */
public final class JniTests {
    private JniTests() {}

    public static void main(String[] args) throws Exception {
        Runner r = new Runner();
        r.test("every declared native links and runs once", EveryNative::run);
        r.test("every class with native methods loads the library first", LibraryLoading::run);
        r.test("JWT manager entries as a fresh virtual machine's first calls", JniTests::jwtManagerFirst);
        r.test("builder steps consume the handle they are given", JniTests::appBuilder);
        r.test("a failed build throws ZELKError with the display text", JniTests::failedBuild);
        r.test("config lookups and their failures", JniTests::config);
        r.test("error natives check their handle", JniTests::error);
        r.test("created handles are released once", JniTests::createdHandles);
        r.test("constructors that make nothing", JniTests::nothingMade);
        r.test("queue configuration and module", JniTests::queue);
        r.test("gateway configuration and gateway", JniTests::gateway);
        r.test("cache configuration setters", JniTests::cacheConfig);
        r.test("cache module and statistics", JniTests::cacheModule);
        r.test("JWT manager, auth configuration and module", JniTests::jwtManager);
        r.test("ready-made validations", JniTests::validations);
        r.test("validator builder is consumed by build", JniTests::validatorBuilder);
        System.exit(r.finish());
    }

    static void appBuilder() throws Throwable {
        ZELKAppBuilder builder = new ZELKAppBuilder();
        // An unreadable path is refused before the builder is taken.
        long before = handleOf(builder);
        expectThrows(NullPointerException.class, "Failed to get config path", () -> builder.withConfig(null));
        checkEquals(before, handleOf(builder));

        check(builder.withConfig("config/none.yaml") == builder, "withConfig chains");
        check(handleOf(builder) != 0, "withConfig leaves the new builder's handle");
        try (ZELKAppRuntime runtime = builder.build()) {
            check(handleOf(runtime) != 0, "build gives a runtime handle");
            checkEquals(0L, handleOf(builder));
            checkEquals(false, runtime.isRunning());
            runtime.shutdown();
        }
        expectThrows(NullPointerException.class, "ZELKAppBuilder pointer is null", builder::build);
        expectThrows(NullPointerException.class, "ZELKAppBuilder pointer is null", () -> builder.withConfig("x"));
        builder.close(); // nothing left to free
        expectThrows(NullPointerException.class, "ZELKAppRuntime pointer is null",
                () -> call(ZELKAppRuntime.class, "isRunning", 0L));
        expectThrows(NullPointerException.class, "ZELKAppRuntime pointer is null",
                () -> call(ZELKAppRuntime.class, "shutdown", 0L));
    }

    static void failedBuild() throws Throwable {
        Path bad = Files.createTempFile("zelk_bad_\u00e9", ".yaml");
        try {
            Files.write(bad, new byte[] {'k', ':', ' ', (byte) 0xff});
            ZELKAppBuilder builder = new ZELKAppBuilder().withConfig(bad.toString());
            expectThrows(ZELKError.class, "IO error: I/O operation failed: stream did not contain valid UTF-8",
                    builder::build);
            checkEquals(0L, handleOf(builder)); // consumed either way
            builder.close();
        } finally {
            Files.delete(bad);
        }
    }

    static void config() throws Throwable {
        try (ZELKConfig config = new ZELKConfig()) {
            check(handleOf(config) != 0, "new0 gives a handle");
            checkEquals(null, config.get("app.name"));
            checkEquals(null, config.get("ключ.😀"));
            expectThrows(NullPointerException.class, "Failed to get key", () -> config.get(null));
            // An unpaired surrogate has no UTF-8 form: refused rather than altered.
            expectThrows(IllegalArgumentException.class, "Failed to get key", () -> config.get("a\ud800b"));
        }
        expectThrows(NullPointerException.class, "ZELKConfig pointer is null",
                () -> call(ZELKConfig.class, "get", 0L, "app.name"));
        ZELKConfig closed = new ZELKConfig();
        closed.close();
        closed.close(); // the field is zeroed, so a second close frees nothing
        expectThrows(NullPointerException.class, "ZELKConfig pointer is null", () -> closed.get("k"));
    }

    static void error() throws Throwable {
        expectThrows(NullPointerException.class, "ZELKError pointer is null",
                () -> call(ZELKError.class, "getMessage", 0L));
        call(ZELKError.class, "free0", 0L);
        checkEquals("a failure ✓", new ZELKError("a failure ✓").getMessage());
    }

    static void createdHandles() throws Throwable {
        try (ZELKLogger logger = new ZELKLogger()) {
            check(handleOf(logger) != 0, "logger handle");
        }
        call(ZELKLogger.class, "free0", 0L);
        try (ZELKFileSystem fs = new ZELKFileSystem(); ZELKHookBus bus = new ZELKHookBus()) {
            check(handleOf(fs) != 0, "file-system helper handle");
            check(handleOf(bus) != 0, "hook bus handle");
            check(handleOf(fs) != handleOf(bus), "distinct objects");
        }
        try (ZELKDatabaseConfig database = new ZELKDatabaseConfig()) {
            check(handleOf(database) != 0, "database configuration handle");
        }
        call(ZELKDatabaseConfig.class, "free0", 0L);
        checkEquals("made", FsProbe.runInRemovedDirectory());
        call(ZELKFileSystem.class, "free0", 0L);
        call(ZELKHookBus.class, "free0", 0L);
        call(ZELKConfig.class, "free0", 0L);
    }

    static void nothingMade() throws Throwable {
        try (ZELKConfigManager manager = new ZELKConfigManager()) {
            checkEquals(0L, handleOf(manager));
        }
        expectThrows(NullPointerException.class, "ZELKObservabilityConfig pointer is null",
                () -> new ZELKObservabilityModule(0));
        // The configuration handle is only checked, never read, so any non-zero value will do.
        try (ZELKObservabilityModule module = new ZELKObservabilityModule(0x1000)) {
            checkEquals(0L, handleOf(module));
        }
        // These classes never make an object, so whatever handle they are given is not theirs to free.
        expectThrows(NullPointerException.class, "ZELKServiceMeshConfig pointer is null",
                () -> new ZELKServiceMesh(0));
        try (ZELKServiceMesh mesh = new ZELKServiceMesh(0x1000)) {
            checkEquals(0L, handleOf(mesh));
        }
        call(ZELKServiceMesh.class, "free0", 0x1000L);
        call(ZELKConfigManager.class, "free0", 0x1000L);
        call(ZELKObservabilityModule.class, "free0", 0x1000L);
        try (ZELKWSServer server = new ZELKWSServer(); ZELKWSClient client = new ZELKWSClient()) {
            checkEquals(0L, handleOf(server));
            checkEquals(0L, handleOf(client));
        }
        call(ZELKWSServer.class, "free0", 0x1000L);
        call(ZELKWSClient.class, "free0", 0x1000L);
        try (ZELKGrpcServer server = new ZELKGrpcServer(); ZELKGrpcClient client = new ZELKGrpcClient()) {
            checkEquals(0L, handleOf(server));
            checkEquals(0L, handleOf(client));
        }
        call(ZELKGrpcServer.class, "free0", 0x1000L);
        call(ZELKGrpcClient.class, "free0", 0x1000L);
        try (ZELKProtocolManager manager = new ZELKProtocolManager(); ZELKModuleRPC rpc = new ZELKModuleRPC()) {
            checkEquals(0L, handleOf(manager));
            checkEquals(0L, handleOf(rpc));
        }
        call(ZELKProtocolManager.class, "free0", 0x1000L);
        call(ZELKModuleRPC.class, "free0", 0L);
        expectThrows(NullPointerException.class, "ZELKDeviceControlConfig pointer is null",
                () -> new ZELKDeviceControlModule(0));
        try (ZELKDeviceControlModule module = new ZELKDeviceControlModule(0x1000)) {
            checkEquals(0L, handleOf(module));
        }
        call(ZELKDeviceControlModule.class, "free0", 0L);
    }

    static void queue() throws Throwable {
        try (ZELKQueueConfig config = new ZELKQueueConfig(); ZELKQueueConfig other = new ZELKQueueConfig()) {
            check(handleOf(config) != 0, "new0 gives a handle");
            check(handleOf(config) != handleOf(other), "distinct objects");
            // The module only checks the configuration handle and makes nothing.
            try (ZELKQueueModule module = new ZELKQueueModule(handleOf(config))) {
                checkEquals(0L, handleOf(module));
            }
        }
        expectThrows(NullPointerException.class, "ZELKQueueConfig pointer is null", () -> new ZELKQueueModule(0));
        call(ZELKQueueConfig.class, "free0", 0L);
        // A module never makes an object, so whatever handle it is given is not its to free.
        call(ZELKQueueModule.class, "free0", 0x1000L);
    }

    static void cacheModule() throws Throwable {
        try (ZELKCacheConfig config = new ZELKCacheConfig();
                ZELKCacheModule module = new ZELKCacheModule(handleOf(config))) {
            check(handleOf(module) != 0, "cache module handle");
            checkEquals(null, module.get("k"));
            checkEquals(false, module.exists("k"));
            module.set("k", "v");
            module.delete("k");
            checkEquals(null, module.get("k"));
            try (ZELKCacheStats stats = module.getStats()) {
                checkEquals(0L, stats.getHits());
                checkEquals(0L, stats.getMisses());
            }
            expectThrows(NullPointerException.class, "Failed to get key", () -> module.get(null));
            expectThrows(NullPointerException.class, "Failed to get key", () -> module.exists(null));
            expectThrows(NullPointerException.class, "Failed to get key", () -> module.delete(null));
            expectThrows(NullPointerException.class, "Failed to get key", () -> module.set(null, "v"));
            expectThrows(NullPointerException.class, "Failed to get value", () -> module.set("k", null));
        }
        expectThrows(NullPointerException.class, "ZELKCacheConfig pointer is null", () -> new ZELKCacheModule(0));
        for (String m : new String[] {"get", "exists", "delete"}) {
            expectThrows(NullPointerException.class, "ZELKCacheModule pointer is null",
                    () -> call(ZELKCacheModule.class, m, 0L, "k"));
        }
        expectThrows(NullPointerException.class, "ZELKCacheModule pointer is null",
                () -> call(ZELKCacheModule.class, "set", 0L, "k", "v"));
        expectThrows(NullPointerException.class, "ZELKCacheModule pointer is null",
                () -> call(ZELKCacheModule.class, "getStats", 0L));
        expectThrows(NullPointerException.class, "ZELKCacheStats pointer is null",
                () -> call(ZELKCacheStats.class, "getHits", 0L));
        expectThrows(NullPointerException.class, "ZELKCacheStats pointer is null",
                () -> call(ZELKCacheStats.class, "getMisses", 0L));
        call(ZELKCacheModule.class, "free0", 0L);
        call(ZELKCacheStats.class, "free0", 0L);
    }

    static void cacheConfig() throws Throwable {
        try (ZELKCacheConfig config = new ZELKCacheConfig()) {
            check(handleOf(config) != 0, "cache configuration handle");
            for (int type : new int[] {0, 1, 2, 3, -1}) config.setBackendType(type);
            config.setDefaultTtlSecs(-1L);
            config.setEnabled(false);
            config.setRedisUrl("redis://:p\u00e9@127.0.0.1:6380/2");
            expectThrows(NullPointerException.class, "Failed to get redis url", () -> config.setRedisUrl(null));
        }
        call(ZELKCacheConfig.class, "free0", 0L);
        expectThrows(NullPointerException.class, "ZELKCacheConfig pointer is null",
                () -> call(ZELKCacheConfig.class, "setBackendType", 0L, 1));
        expectThrows(NullPointerException.class, "ZELKCacheConfig pointer is null",
                () -> call(ZELKCacheConfig.class, "setDefaultTtlSecs", 0L, 5L));
        expectThrows(NullPointerException.class, "ZELKCacheConfig pointer is null",
                () -> call(ZELKCacheConfig.class, "setEnabled", 0L, true));
        expectThrows(NullPointerException.class, "ZELKCacheConfig pointer is null",
                () -> call(ZELKCacheConfig.class, "setRedisUrl", 0L, "redis://x"));
    }

    static void jwtManager() throws Throwable {
        expectThrows(NullPointerException.class, "ZELKJWTManager pointer is null", () -> ZELKJWTManager.generateToken(0));
        expectThrows(NullPointerException.class, "ZELKJWTManager pointer is null", () -> ZELKJWTManager.validateToken(0));
        // The handle is only checked, never read.
        checkEquals(null, ZELKJWTManager.generateToken(0x1000));
        checkEquals(false, ZELKJWTManager.validateToken(0x1000));
        try (ZELKAuthConfig config = new ZELKAuthConfig()) {
            check(handleOf(config) != 0, "auth configuration handle");
            try (ZELKAuthModule module = new ZELKAuthModule(handleOf(config))) {
                checkEquals(0L, handleOf(module));
            }
        }
        call(ZELKAuthConfig.class, "free0", 0L);
        expectThrows(NullPointerException.class, "ZELKAuthConfig pointer is null", () -> new ZELKAuthModule(0));
        call(ZELKAuthModule.class, "free0", 0x1000L);
    }

    static void jwtManagerFirst() throws Throwable {
        checkEquals(List.of(
                "generateToken(0) -> java.lang.NullPointerException: ZELKJWTManager pointer is null",
                "validateToken(0) -> java.lang.NullPointerException: ZELKJWTManager pointer is null",
                "generateToken(4096) -> null",
                "validateToken(4096) -> false"), JwtManagerProbe.run());
    }

    static void gateway() throws Throwable {
        try (ZELKGatewayConfig config = new ZELKGatewayConfig(); ZELKGateway gateway = new ZELKGateway()) {
            check(handleOf(config) != 0, "gateway configuration handle");
            check(handleOf(gateway) != 0, "gateway handle");
        }
        call(ZELKGatewayConfig.class, "free0", 0L);
        call(ZELKGateway.class, "free0", 0L);
    }

    static void validations() throws Throwable {
        Object[][] cases = {
            {"username", "ab", false},
            {"username", "abc123", true},
            {"username", "ab_cd", false},
            {"username", "", false},
            {"username", "a".repeat(33), false},
            {"email", "user@example.com", true},
            {"email", "a".repeat(244) + "@example.com", false}, // 256 characters
            {"email", "not an address", false},
        };
        for (Object[] c : cases) {
            String value = (String) c[1];
            try (ZELKValidationResult result = c[0].equals("email")
                    ? ZELKValidationModule.validateEmail(value)
                    : ZELKValidationModule.validateUsername(value)) {
                checkEquals(c[2], result.isValid());
            }
        }
        expectThrows(NullPointerException.class, "Failed to get email value",
                () -> ZELKValidationModule.validateEmail(null));
        expectThrows(NullPointerException.class, "Failed to get username value",
                () -> ZELKValidationModule.validateUsername(null));
        expectThrows(NullPointerException.class, "ZELKValidationResult pointer is null",
                () -> call(ZELKValidationResult.class, "isValid", 0L));
    }

    static void validatorBuilder() throws Throwable {
        expectThrows(NullPointerException.class, "Failed to get field name", () -> new ZELKValidatorBuilder(null));
        try (ZELKValidatorBuilder builder = new ZELKValidatorBuilder("name")) {
            check(handleOf(builder) != 0, "new0 gives a handle");
            check(builder.build() != 0, "build gives a runner handle");
            checkEquals(0L, handleOf(builder));
            expectThrows(NullPointerException.class, "ZELKValidatorBuilder pointer is null", builder::build);
        } // close after build frees nothing
        try (ZELKValidatorBuilder unused = new ZELKValidatorBuilder("\ud83d\ude00 field")) {
            check(handleOf(unused) != 0, "a field name beyond the BMP is read");
        }
    }
}
