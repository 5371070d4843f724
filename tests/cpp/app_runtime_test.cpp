// The lifecycle with scriptable modules and a recording hook handler.
#include "runtime/app_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "runtime/app_builder.hpp"
#include "core/diagnostics.hpp"
#include "runtime/lifecycle_observer.hpp"
#include "runtime/log_analytics.hpp"
#include "runtime/module_record.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Scratch directory that exists as long as the object does. The process id keeps test binaries
// running in parallel apart, and the steady clock count separates directories made one after
// another within one process.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("zelk-rt-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, because
        // an exception leaving a destructor would terminate the test binary.
        fs::remove_all(path, ec);
    }
};

// What happened, in order: "step:<module>:<phase>" and "hook:<kind>:<module>:<phase>".
using Journal = std::vector<std::string>;

// Tells a test module how to behave. The default value succeeds in every phase and is not
// critical, so Script{} stands for a healthy module.
struct Script {
    std::set<std::string> fail;  // phase texts whose step fails
    bool critical = false;
};

// Module whose seven phases all go through step(), so the journal shows which ones the runtime
// called and in what order. It holds the journal by reference, so the tests declare their Journal
// before the runtime that owns the modules.
class SyncModule : public ServiceModule {
public:
    SyncModule(std::string name, Script s, Journal& j) : name_(std::move(name)), s_(std::move(s)), j_(j) {}
    std::string_view name() const override { return name_; }
    bool is_critical() const override { return s_.critical; }
    Result<void> init(ZELKServiceContext&) override { return step("init"); }
    Result<void> before_start(ZELKServiceContext&) override { return step("before_start"); }
    Result<void> start(ZELKServiceContext&) override { return step("start"); }
    Result<void> after_start(ZELKServiceContext&) override { return step("after_start"); }
    Result<void> before_shutdown(ZELKServiceContext&) override { return step("before_shutdown"); }
    Result<void> shutdown(ZELKServiceContext&) override { return step("shutdown"); }
    Result<void> after_shutdown(ZELKServiceContext&) override { return step("after_shutdown"); }

private:
    Result<void> step(const std::string& phase) {
        // The entry is written before the failure check, so a phase that fails still appears.
        // Tests rely on this to see where a module stopped: with fail = {"start"}, the last entry
        // for that module is its start step.
        j_.push_back("step:" + name_ + ":" + phase);
        if (s_.fail.contains(phase)) return std::unexpected(ZELKError::other(name_ + " " + phase + " failed"));
        return {};
    }
    std::string name_;
    Script s_;
    Journal& j_;
};

// Asynchronous counterpart of SyncModule. Its phase texts carry the prefix "async_", so a script
// has to name "async_start" to make it fail; plain "start" would match nothing here.
class AsyncModule : public AsyncServiceModule {
public:
    AsyncModule(std::string name, Script s, Journal& j) : name_(std::move(name)), s_(std::move(s)), j_(j) {}
    std::string_view name() const override { return name_; }
    bool is_critical() const override { return s_.critical; }
    Step init(ZELKServiceContext&) override { return step("async_init"); }
    Step before_start(ZELKServiceContext&) override { return step("async_before_start"); }
    Step start(ZELKServiceContext&) override { return step("async_start"); }
    Step after_start(ZELKServiceContext&) override { return step("async_after_start"); }
    Step before_shutdown(ZELKServiceContext&) override { return step("async_before_shutdown"); }
    Step shutdown(ZELKServiceContext&) override { return step("async_shutdown"); }
    Step after_shutdown(ZELKServiceContext&) override { return step("async_after_shutdown"); }

private:
    Step step(std::string phase) {
        // Nothing runs until the runtime awaits the operation.
        return std::make_unique<ZELKAsyncOp<void>>([this, phase]() -> Result<void> {
            j_.push_back("step:" + name_ + ":" + phase);
            if (s_.fail.contains(phase)) return std::unexpected(ZELKError::other(name_ + " " + phase + " failed"));
            return {};
        });
    }
    std::string name_;
    Script s_;
    Journal& j_;
};

// Fixture shared by the runtime tests. GoogleTest builds a new fixture object for each test, so
// each one starts with its own empty directory and finds no log or summary left by another.
class RuntimeTest : public ::testing::Test {
protected:
    ZELKServiceContext make_context() {
        // Within this function the local variable fs hides the namespace alias of the same name.
        ZELKFileSystem fs = ZELKFileSystem::from_roots(dir_.path, dir_.path / ".zel");
        ZELKLogConfig lc = ZELKLogConfig::default_config();
        // The log has to go to a file because log_text() reads it back from disk; console output
        // is off to keep the test output readable.
        lc.file_enabled = true;
        lc.console_enabled = false;
        auto logger = ZELKLogger::create(lc, fs);
        // EXPECT rather than ASSERT, since the ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(logger.has_value());
        return ZELKServiceContext::new_with(fs, std::move(*logger), ZELKConfigManager(), ZELKHookBus(), nullptr);
    }

    // Registers the same recording handler under the id "rec" for the kinds numbered 0 to
    // kHookKindCount - 1. The handler keeps a reference to the journal, which must outlive the
    // hook bus. A missing module or phase is written as "-", so a stage announcement reads
    // "hook:Startup:-:-" and a module's reads "hook:BeforeModulesInit:a:init".
    void record_hooks(ZELKServiceContext& ctx, Journal& j) {
        for (int k = 0; k < kHookKindCount; ++k) {
            ctx.hooks->register_handler(static_cast<ZELKHookKind>(k), "rec",
                                        [&j](const ZELKServiceContext&, const ZELKHookEvent& e) -> Result<void> {
                                            j.push_back("hook:" + std::string(kind_name(e.kind)) + ":" +
                                                        e.module.value_or("-") + ":" +
                                                        std::string(e.phase ? phase_text(*e.phase) : "-"));
                                            return {};
                                        });
        }
    }

    // The lines of the log file, waiting for the writer thread.
    std::string log_text(std::string_view needle) {
        fs::path file = dir_.path / ".zel" / "logs" / "zel.log";
        // Polls up to 100 times with 50 ms pauses, about five seconds in all, and reopens the file
        // on each try to pick up new lines. A hit returns the whole file, not just the matching
        // line. On timeout the result is empty, so a caller's later search fails its expectation
        // instead of hanging.
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(file);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (all.find(needle) != std::string::npos) return all;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    // Keeps the entries that start with the prefix, in journal order. This is a plain text match:
    // "hook:BeforeModulesStart:x:async" selects the asynchronous phases of x and leaves out its
    // entry for before_start.
    static std::vector<std::string> only(const Journal& j, std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& e : j)
            if (e.starts_with(prefix)) out.push_back(e);
        return out;
    }

    TempDir dir_;
};

TEST_F(RuntimeTest, CleanRunAnnouncesEveryStageInOrder) {
    Journal j;
    ZELKServiceContext ctx = make_context();
    record_hooks(ctx, j);
    std::vector<ModuleSlot> slots;
    slots.push_back({std::make_unique<SyncModule>("a", Script{}, j), false});
    slots.push_back({std::make_unique<AsyncModule>("x", Script{}, j), false});
    slots.push_back({std::make_unique<SyncModule>("b", Script{}, j), false});
    ZELKAppRuntime rt(std::move(ctx), std::move(slots));
    // Runs a temporary copy, which leaves rt usable afterwards. Other tests use this to inspect
    // the modules or to run again.
    ASSERT_TRUE(ZELKAppRuntime(rt).run(ZELKAppRuntime::empty_step()).has_value());

    // Init announces a module before its step, while start and shutdown run a module's three steps
    // first and then announce all three. The synchronous start pass also announces x, though x
    // journals no step there. The asynchronous pass follows with its own AfterModulesStart, and
    // its four steps include async_init. Shutdown takes the synchronous modules in reverse, b
    // before a, and then x. Stage announcements without a module come to 11.
    const Journal expected = {
        "hook:Startup:-:-", "hook:BeforeModulesInit:-:-",
        "hook:BeforeModulesInit:a:init", "step:a:init",
        "hook:BeforeModulesInit:x:init",
        "hook:BeforeModulesInit:b:init", "step:b:init",
        "hook:AfterModulesInit:-:-", "hook:BeforeModulesStart:-:-",
        "step:a:before_start", "step:a:start", "step:a:after_start",
        "hook:BeforeModulesStart:a:before_start", "hook:BeforeModulesStart:a:start", "hook:BeforeModulesStart:a:after_start",
        "hook:BeforeModulesStart:x:before_start", "hook:BeforeModulesStart:x:start", "hook:BeforeModulesStart:x:after_start",
        "step:b:before_start", "step:b:start", "step:b:after_start",
        "hook:BeforeModulesStart:b:before_start", "hook:BeforeModulesStart:b:start", "hook:BeforeModulesStart:b:after_start",
        "hook:AfterModulesStart:-:-",
        "step:x:async_init", "step:x:async_before_start", "step:x:async_start", "step:x:async_after_start",
        "hook:BeforeModulesStart:x:async_init", "hook:BeforeModulesStart:x:async_before_start",
        "hook:BeforeModulesStart:x:async_start", "hook:BeforeModulesStart:x:async_after_start",
        "hook:AfterModulesStart:-:-",
        "hook:BeforeModulesShutdown:-:-",
        "step:b:before_shutdown", "step:b:shutdown", "step:b:after_shutdown",
        "hook:BeforeModulesShutdown:b:before_shutdown", "hook:BeforeModulesShutdown:b:shutdown",
        "hook:BeforeModulesShutdown:b:after_shutdown",
        "step:a:before_shutdown", "step:a:shutdown", "step:a:after_shutdown",
        "hook:BeforeModulesShutdown:a:before_shutdown", "hook:BeforeModulesShutdown:a:shutdown",
        "hook:BeforeModulesShutdown:a:after_shutdown",
        "hook:AfterModulesShutdown:-:-", "hook:BeforeModulesShutdown:-:-",
        "step:x:async_before_shutdown", "step:x:async_shutdown", "step:x:async_after_shutdown",
        "hook:BeforeModulesShutdown:x:async_before_shutdown", "hook:BeforeModulesShutdown:x:async_shutdown",
        "hook:BeforeModulesShutdown:x:async_after_shutdown",
        "hook:AfterModulesShutdown:-:-", "hook:Shutdown:-:-",
    };
    EXPECT_EQ(j, expected);
}

TEST_F(RuntimeTest, NonCriticalFailureIsLoggedMarkedAndSkippedByLaterPassesAndRuns) {
    Journal j;
    ZELKServiceContext ctx = make_context();
    record_hooks(ctx, j);
    std::vector<ModuleSlot> slots;
    // Fails in before_start, so init has already succeeded and two more start phases would still
    // follow.
    slots.push_back({std::make_unique<SyncModule>("bad", Script{{"before_start"}, false}, j), false});
    slots.push_back({std::make_unique<SyncModule>("good", Script{}, j), false});
    ZELKAppRuntime rt(std::move(ctx), std::move(slots));
    ASSERT_TRUE(ZELKAppRuntime(rt).run(ZELKAppRuntime::empty_step()).has_value());

    auto bad = only(j, "step:bad");
    EXPECT_EQ(bad, (std::vector<std::string>{"step:bad:init", "step:bad:before_start"}));
    // Start announcements come only after all three start steps have succeeded, so even the
    // before_start that was attempted is not announced.
    EXPECT_TRUE(only(j, "hook:BeforeModulesStart:bad").empty());
    EXPECT_TRUE(only(j, "hook:BeforeModulesShutdown:bad").empty());
    // One init step, three start steps and three shutdown steps: the failure of the other module
    // costs this one nothing.
    EXPECT_EQ(only(j, "step:good").size(), 7u);
    // The run was made on a copy, yet the mark is visible through rt, so copies share their module
    // slots. The second run below depends on that.
    EXPECT_TRUE((*rt.modules()->read())[0].failed);
    // The needle makes log_text() wait for the failure entry. The search for the logger name then
    // covers the whole returned file, not only that line.
    EXPECT_NE(log_text("module=bad phase=before_start error=bad before_start failed").find("ZELK.Runtime"),
              std::string::npos);

    // A second run skips the failed module everywhere, even its init announcement.
    j.clear();
    ASSERT_TRUE(ZELKAppRuntime(rt).run(ZELKAppRuntime::empty_step()).has_value());
    // The colons on both sides tie the match to the module field, in step and hook entries alike.
    for (const auto& e : j) EXPECT_EQ(e.find(":bad:"), std::string::npos) << e;
}

TEST_F(RuntimeTest, CriticalFailureEndsTheRunAtOnce) {
    Journal j;
    ZELKServiceContext ctx = make_context();
    record_hooks(ctx, j);
    std::vector<ModuleSlot> slots;
    slots.push_back({std::make_unique<SyncModule>("first", Script{}, j), false});
    // Placed second, so that "first" has fully started by the time this one fails.
    slots.push_back({std::make_unique<SyncModule>("crit", Script{{"start"}, true}, j), false});
    ZELKAppRuntime rt(std::move(ctx), std::move(slots));
    auto r = ZELKAppRuntime(rt).run(ZELKAppRuntime::empty_step());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "crit start failed");
    // Nothing follows the failing step, not even the Shutdown hook, and the module that had
    // already started gets no shutdown steps.
    EXPECT_EQ(j.back(), "step:crit:start");
    EXPECT_TRUE(only(j, "hook:AfterModulesStart").empty());
    EXPECT_TRUE(only(j, "step:first:before_shutdown").empty());
}

TEST_F(RuntimeTest, AsyncFailureAndShutdownHandlerErrors) {
    Journal j;
    ZELKServiceContext ctx = make_context();
    record_hooks(ctx, j);
    int before_shutdown_calls = 0;
    // Fails only for the stage announcements, which carry no module, and lets the per-module ones
    // pass. The counter in the message tells the two stages apart: "stage 1" belongs to the
    // synchronous pass and "stage 2" to the asynchronous one.
    ctx.hooks->register_handler(ZELKHookKind::BeforeModulesShutdown, "flaky",
                                [&](const ZELKServiceContext&, const ZELKHookEvent& e) -> Result<void> {
                                    if (e.module) return {};
                                    ++before_shutdown_calls;
                                    return std::unexpected(ZELKError::hook("stage " + std::to_string(before_shutdown_calls)));
                                });
    std::vector<ModuleSlot> slots;
    // Not critical, so its failure must not keep y from completing its own start.
    slots.push_back({std::make_unique<AsyncModule>("x", Script{{"async_start"}, false}, j), false});
    slots.push_back({std::make_unique<AsyncModule>("y", Script{}, j), false});
    ZELKAppRuntime rt(std::move(ctx), std::move(slots));
    auto r = ZELKAppRuntime(rt).run(ZELKAppRuntime::empty_step());
    // The first BeforeModulesShutdown error is discarded, the second ends the run
    // before the asynchronous modules are shut down.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Hook error: stage 2");
    EXPECT_EQ(only(j, "step:x"), (std::vector<std::string>{"step:x:async_init", "step:x:async_before_start",
                                                           "step:x:async_start"}));
    // The hooks for x are missing even for async_init and async_before_start, which succeeded:
    // they are announced together after all four steps, and x never got that far.
    EXPECT_TRUE(only(j, "hook:BeforeModulesStart:x:async").empty());
    // The four are async_init, async_before_start, async_start and async_after_start.
    EXPECT_EQ(only(j, "hook:BeforeModulesStart:y:async").size(), 4u);
    EXPECT_TRUE(only(j, "step:y:async_before_shutdown").empty());
}

TEST_F(RuntimeTest, ApplicationStepErrorIsReturnedAfterShutdown) {
    Journal j;
    ZELKServiceContext ctx = make_context();
    record_hooks(ctx, j);
    // No modules at all, so the error can only come from the application step.
    ZELKAppRuntime rt(std::move(ctx), {});
    auto r = ZELKAppRuntime(rt).run([](ZELKServiceContext&) {
        return ZELKAsyncOp<void>::ready(std::unexpected(ZELKError::other("app failed")));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "app failed");
    // Unlike a critical module failure, an error from the application step still lets the run go
    // through to its final Shutdown hook before the error is returned.
    EXPECT_EQ(j.back(), "hook:Shutdown:-:-");
}

TEST(AppBuilderTest, DependencyWaves) {
    // Wraps each record in a module, orders the slots and returns just the names, or passes the
    // error on. The names are copied into strings because the slots are destroyed when the lambda
    // returns.
    auto order = [](std::vector<ZELKModuleRecord> records) -> Result<std::vector<std::string>> {
        std::vector<ModuleSlot> slots;
        for (auto& r : records) slots.push_back({std::make_unique<RecordServiceModule>(r), false});
        auto ordered = ZELKAppBuilder::order_modules(std::move(slots));
        if (!ordered) return std::unexpected(ordered.error());
        std::vector<std::string> names;
        for (auto& s : *ordered) names.emplace_back(s.name());
        return names;
    };
    using V = std::vector<std::string>;
    // Priority defaults to 0 and the dependency list to empty, so each case spells out only what
    // matters to it.
    auto rec = [](std::string n, std::int32_t p = 0, V deps = {}) { return ZELKModuleRecord{n, deps, p, true}; };
    // Higher priority goes first, and equal priorities keep the order they were given in: B and C
    // at 5, then A at 0.
    EXPECT_EQ(*order({rec("A"), rec("B", 5), rec("C", 5)}), (V{"B", "C", "A"}));
    // A has to wait for B, so the first wave is B, L, O and the second is A, although A was listed
    // first.
    EXPECT_EQ(*order({rec("A", 0, {"B"}), rec("B"), rec("L"), rec("O")}), (V{"B", "L", "O", "A"}));
    EXPECT_EQ(*order({rec("low", -1), rec("L"), rec("O")}), (V{"L", "O", "low"}));
    EXPECT_EQ(order({rec("A", 0, {"X"})}).error().display(), "Module A depends on missing module: X");
    // L has no dependencies and is placed, so the message names only the modules that are still
    // stuck.
    EXPECT_EQ(order({rec("A", 0, {"B"}), rec("B", 0, {"A"}), rec("L")}).error().display(),
              "Circular dependency detected: A -> B");
    EXPECT_EQ(order({rec("self", 0, {"self"})}).error().display(), "Circular dependency detected: self");
    // a duplicated name stays pending while either holder is unplaced
    EXPECT_EQ(*order({rec("d", 0, {"n"}), rec("n", 0, {"m"}), rec("n"), rec("m")}), (V{"n", "m", "n", "d"}));
}

TEST_F(RuntimeTest, BuiltinsObserveCountAndWriteTheSummaryOnce) {
    ZELKServiceContext ctx = make_context();
    std::vector<ModuleSlot> slots;
    auto analytics = std::make_unique<ZELKLogAnalyticsModule>();
    // Taken before the module is moved into its slot; the handle is how the test reads the
    // counters later.
    auto state = analytics->state();
    // The analytics module comes first, so its handlers are in place before the observer's init is
    // announced. Swapping the two slots would change the first run's count.
    slots.push_back({std::move(analytics), false});
    slots.push_back({std::make_unique<ZELKLifecycleObserver>(), false});
    ZELKAppRuntime rt(std::move(ctx), std::move(slots));
    ASSERT_TRUE(ZELKAppRuntime(rt).run(ZELKAppRuntime::empty_step()).has_value());
    std::uint64_t after_first = state->read()->total_events;
    ASSERT_TRUE(ZELKAppRuntime(rt).run(ZELKAppRuntime::empty_step()).has_value());
    // Registered once per bus: a second run counts each event once, not twice.
    EXPECT_EQ(rt.context().hooks->handler_ids(ZELKHookKind::Startup).size(), 2u);
    std::uint64_t second = state->read()->total_events - after_first;
    // 11 stage announcements and 7 per module; the first run misses the three
    // made before the analytics module's init registered its handlers.
    EXPECT_EQ(second, 25u);
    EXPECT_EQ(after_first, 22u);

    fs::path summary = dir_.path / ".zel" / "observability" / "lifecycle_analytics.json";
    std::ifstream in(summary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = nlohmann::json::parse(text);
    // Checks the raw text for a two-space indent with per_kind as the first key. The parsed
    // document could not show this, because nlohmann::json sorts object keys itself.
    EXPECT_EQ(text.substr(0, 15), "{\n  \"per_kind\":");
    EXPECT_NE(text.back(), '\n');
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"per_kind", "per_module", "per_phase", "timestamp", "total_events"}));
    std::uint64_t sum = 0;
    for (auto& [k, v] : doc["per_kind"].items()) sum += v.get<std::uint64_t>();
    // Each counted event belongs to exactly one kind, so the counts per kind have to add up to the
    // total.
    EXPECT_EQ(sum, doc["total_events"].get<std::uint64_t>());
    std::set<std::string> modules;
    for (auto& [k, v] : doc["per_module"].items()) modules.insert(k);
    // Stage announcements have no module and must not add an entry such as "-" here.
    EXPECT_EQ(modules, (std::set<std::string>{"ZELK.LifecycleObserver", "ZELK.LogAnalytics"}));

    std::string log = log_text("summary_path=");
    EXPECT_NE(log.find("kind=BeforeModulesStart module=- phase=-"), std::string::npos);
    EXPECT_NE(log.find("kind=BeforeModulesStart module=ZELK.LifecycleObserver phase=start"), std::string::npos);
}

TEST_F(RuntimeTest, AnalyticsSwitchedOff) {
    // Four spellings that switch the module off, one of them in capitals. The contexts all share
    // this test's directory, so a summary written in one round would also be found in the later
    // ones.
    for (const char* off : {"false", "no", "OFF", "0"}) {
        ZELKServiceContext ctx = make_context();
        setenv("ZELK_ANALYTICS__ENABLED", off, 1);
        ctx.config->add_environment_source();
        ASSERT_TRUE(ctx.config->load().has_value());
        // Cleared as soon as the configuration has loaded, so the setting cannot leak into other
        // tests. Since init() runs after this, the module must be getting the value from the
        // configuration, not from the environment.
        unsetenv("ZELK_ANALYTICS__ENABLED");
        ZELKLogAnalyticsModule m;
        ASSERT_TRUE(m.init(ctx).has_value());
        EXPECT_FALSE(m.enabled()) << off;
        EXPECT_TRUE(ctx.hooks->handler_ids(ZELKHookKind::Startup).empty());
        // Called directly, without a runtime: the phase must succeed when switched off and still
        // leave no summary behind.
        ASSERT_TRUE(m.after_shutdown(ctx).has_value());
        EXPECT_FALSE(fs::exists(dir_.path / ".zel" / "observability" / "lifecycle_analytics.json"));
    }
}

}  // namespace
}  // namespace zelk
