/*
 * Drives modules through start-up, the application step and shutdown, announcing stages on the
 * hook bus. `run` makes a local `Run` over the context and the shared module list, takes one
 * snapshot, and then sends passes over list positions. A pass calls a module's steps under the
 * list's write lock and announces or handles failure after releasing it. Synchronous modules
 * finish a stage before asynchronous ones begin it, in shutdown as well as in start-up. A critical
 * module's failure ends the run at once; any other failure only marks the slot, and later passes
 * skip it.
 */
#include "runtime/app_runtime.hpp"

#include <string>

#include "log/logger.hpp"

namespace zelk {

namespace {

using Phase = ZELKModulePhase;
using Kind = ZELKHookKind;

// A copy of what a pass needs to know about a slot, so that hooks and logging can use it with no
// lock held.
struct Entry {
    std::size_t pos;
    std::string name;
    bool critical;
};

using SyncStep = Result<void> (ServiceModule::*)(ZELKServiceContext&);
using AsyncStep = AsyncServiceModule::Step (AsyncServiceModule::*)(ZELKServiceContext&);

struct SyncGroup {
    SyncStep step;
    Phase phase;
};
struct AsyncGroup {
    AsyncStep step;
    Phase phase;
};

// The order in each table is the order of the calls, and each phase is the one reported when its
// step fails.
constexpr SyncGroup kSyncStart[] = {{&ServiceModule::before_start, Phase::BeforeStart},
                                    {&ServiceModule::start, Phase::Start},
                                    {&ServiceModule::after_start, Phase::AfterStart}};
constexpr SyncGroup kSyncShutdown[] = {{&ServiceModule::before_shutdown, Phase::BeforeShutdown},
                                       {&ServiceModule::shutdown, Phase::Shutdown},
                                       {&ServiceModule::after_shutdown, Phase::AfterShutdown}};
constexpr AsyncGroup kAsyncStart[] = {{&AsyncServiceModule::init, Phase::AsyncInit},
                                      {&AsyncServiceModule::before_start, Phase::AsyncBeforeStart},
                                      {&AsyncServiceModule::start, Phase::AsyncStart},
                                      {&AsyncServiceModule::after_start, Phase::AsyncAfterStart}};
constexpr AsyncGroup kAsyncShutdown[] = {{&AsyncServiceModule::before_shutdown, Phase::AsyncBeforeShutdown},
                                         {&AsyncServiceModule::shutdown, Phase::AsyncShutdown},
                                         {&AsyncServiceModule::after_shutdown, Phase::AsyncAfterShutdown}};

// A step group's failure: the phase of the step that failed and its error.
struct StepFailure {
    Phase phase;
    ZELKError error;
};

class Run {
public:
    Run(ZELKServiceContext& ctx, ZELKAppRuntime::ModuleList& list) : ctx_(ctx), list_(list) {}

    Result<void> announce(Kind kind, std::optional<std::string_view> module = std::nullopt,
                          std::optional<Phase> phase = std::nullopt) {
        // Handler errors come back to the caller, and nearly every caller ends the run on them.
        return ctx_.hooks->emit_with(kind, ctx_, module, phase);
    }

    std::vector<Entry> snapshot() {
        std::size_t n = list_.read()->size();
        std::vector<Entry> out;
        auto slots = list_.read();
        // The length is read under an earlier lock than the slots, so both bounds are checked.
        // Failed slots are included, which keeps the number of entries equal to the number of
        // positions.
        for (std::size_t i = 0; i < n && i < slots->size(); ++i)
            out.push_back({i, std::string((*slots)[i].name()), (*slots)[i].is_critical()});
        return out;
    }

    // The entry of position `pos` when a pass should visit it: a slot exists,
    // is not marked failed and holds a module of the wanted kind.
    std::optional<Entry> visit(std::size_t pos, bool want_async) {
        auto slots = list_.read();
        if (pos >= slots->size()) return std::nullopt;
        const ModuleSlot& s = (*slots)[pos];
        if (s.failed || s.is_async() != want_async) return std::nullopt;
        return Entry{pos, std::string(s.name()), s.is_critical()};
    }

    bool failed(std::size_t pos) {
        auto slots = list_.read();
        // A position past the end counts as failed, so a pass skips it.
        return pos >= slots->size() || (*slots)[pos].failed;
    }

    // Log the failure; a critical module ends the run with its error, any
    // other is marked failed and the pass goes on.
    Result<void> treat(const Entry& e, const StepFailure& f) {
        std::string msg = "module=" + e.name + " phase=" + std::string(phase_text(f.phase)) +
                          " error=" + f.error.display();
        (void)ctx_.logger->log_message(ZELKLogLevel::Error, "ZELK.Runtime", msg);
        // A critical module is not marked: its error leaves the run straight away. The mark set
        // below lives in the shared list and so outlasts this run.
        if (e.critical) return std::unexpected(f.error);
        auto slots = list_.write();
        if (e.pos < slots->size()) (*slots)[e.pos].failed = true;
        return {};
    }

    template <std::size_t N>
    std::optional<StepFailure> sync_steps(std::size_t pos, const SyncGroup (&group)[N]) {
        // The guard is held for the whole group, so no step may lock the module list itself. It
        // ends on return, before the caller goes on to `treat`, which needs the lock again.
        auto slots = list_.write();
        // No value means that no step failed, which covers a slot of the other kind where none was
        // called.
        if (pos >= slots->size() || (*slots)[pos].is_async()) return std::nullopt;
        ServiceModule& m = *std::get<0>((*slots)[pos].module);
        for (const SyncGroup& g : group) {
            // The first failure ends the group: if `start` fails, `after_start` is not called.
            if (auto r = (m.*g.step)(ctx_); !r) return StepFailure{g.phase, std::move(r.error())};
        }
        return std::nullopt;
    }

    template <std::size_t N>
    std::optional<StepFailure> async_steps(std::size_t pos, const AsyncGroup (&group)[N]) {
        auto slots = list_.write();
        if (pos >= slots->size() || !(*slots)[pos].is_async()) return std::nullopt;
        AsyncServiceModule& m = *std::get<1>((*slots)[pos].module);
        for (const AsyncGroup& g : group) {
            // Each operation is awaited before the next step is even asked for one, so a step can
            // count on the previous one being complete.
            AsyncServiceModule::Step op = (m.*g.step)(ctx_);
            if (auto r = std::move(*op).await_result(); !r) return StepFailure{g.phase, std::move(r.error())};
        }
        return std::nullopt;
    }

    // Announces each phase of `group` under `kind` for module `name`.
    template <class Group, std::size_t N>
    Result<void> announce_group(Kind kind, const std::string& name, const Group (&group)[N]) {
        for (const Group& g : group)
            if (auto r = announce(kind, name, g.phase); !r) return r;
        return {};
    }

    Result<void> sync_init_pass(const std::vector<Entry>& entries) {
        for (const Entry& e : entries) {
            if (failed(e.pos)) continue;
            // Here the announcement comes before the call, so a handler's error keeps `init` from
            // running. The start and shutdown passes announce only after a module's steps have
            // succeeded.
            if (auto r = announce(Kind::BeforeModulesInit, e.name, Phase::Init); !r) return r;
            // The failure is carried out of the inner block because `treat` locks the list for
            // writing, and the guard below must be gone by then.
            std::optional<StepFailure> f;
            {
                auto slots = list_.write();
                if (e.pos < slots->size() && !(*slots)[e.pos].is_async()) {
                    if (auto r = std::get<0>((*slots)[e.pos].module)->init(ctx_); !r)
                        f = StepFailure{Phase::Init, std::move(r.error())};
                }
            }
            if (f)
                if (auto r = treat(e, *f); !r) return r;
        }
        return {};
    }

    Result<void> sync_start_pass(const std::vector<Entry>& entries) {
        for (const Entry& e : entries) {
            // Modules that failed in `init`, or in an earlier run on the same list, are left out
            // here.
            if (failed(e.pos)) continue;
            if (auto f = sync_steps(e.pos, kSyncStart)) {
                if (auto r = treat(e, *f); !r) return r;
            } else if (auto r = announce_group(Kind::BeforeModulesStart, e.name, kSyncStart); !r) {
                return r;
            }
        }
        return {};
    }

    template <std::size_t N>
    Result<void> async_pass(std::size_t n, bool reverse, Kind kind, const AsyncGroup (&group)[N]) {
        for (std::size_t k = 0; k < n; ++k) {
            // Positions run over the mixed list and `visit` picks out the asynchronous slots. In
            // reverse with n = 3 they are 2, 1, 0; for n = 0 the loop body never runs, so `n - 1`
            // cannot wrap.
            std::size_t pos = reverse ? n - 1 - k : k;
            auto e = visit(pos, true);
            if (!e) continue;
            if (auto f = async_steps(pos, group)) {
                if (auto r = treat(*e, *f); !r) return r;
            } else if (auto r = announce_group(kind, e->name, group); !r) {
                return r;
            }
        }
        return {};
    }

    Result<void> sync_shutdown_pass(std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            // Backwards through the start order, so among synchronous modules a dependent shuts
            // down before what it depends on. A module marked failed gets no shutdown steps.
            std::size_t pos = n - 1 - k;
            auto e = visit(pos, false);
            if (!e) continue;
            if (auto f = sync_steps(pos, kSyncShutdown)) {
                if (auto r = treat(*e, *f); !r) return r;
            } else if (auto r = announce_group(Kind::BeforeModulesShutdown, e->name, kSyncShutdown); !r) {
                return r;
            }
        }
        return {};
    }

private:
    // Both are borrowed from the runtime, so a `Run` must not outlive it.
    ZELKServiceContext& ctx_;
    ZELKAppRuntime::ModuleList& list_;
};

}  // namespace

ZELKAppRuntime::ZELKAppRuntime(ZELKServiceContext context, std::vector<ModuleSlot> modules)
    : context_(std::move(context)), modules_(std::make_shared<ModuleList>(std::move(modules))) {}

ZELKAppRuntime::AppStep ZELKAppRuntime::empty_step() {
    return [](ZELKServiceContext&) { return ZELKAsyncOp<void>::ready({}); };
}

Result<void> ZELKAppRuntime::run(const AppStep& step) && {
    Run run(context_, *modules_);
// Returns from the enclosing function on an error, so a failure during start-up skips the
// application step and the shutdown passes too.
#define ZELK_STAGE(expr)         \
    if (auto r_ = (expr); !r_) { \
        return r_;               \
    }
    ZELK_STAGE(run.announce(Kind::Startup));
    ZELK_STAGE(run.announce(Kind::BeforeModulesInit));
    // Taken once, after the first two announcements. Its size bounds every later pass, so a slot
    // appended afterwards is not visited in this run.
    const std::vector<Entry> entries = run.snapshot();
    const std::size_t n = entries.size();
    ZELK_STAGE(run.sync_init_pass(entries));
    ZELK_STAGE(run.announce(Kind::AfterModulesInit));
    ZELK_STAGE(run.announce(Kind::BeforeModulesStart));
    ZELK_STAGE(run.sync_start_pass(entries));
    ZELK_STAGE(run.announce(Kind::AfterModulesStart));
    ZELK_STAGE(run.async_pass(n, false, Kind::BeforeModulesStart, kAsyncStart));
    // Announced a second time, now for the asynchronous modules. The module-less shutdown
    // announcements also come in two rounds, so a handler must expect each of these twice per run.
    ZELK_STAGE(run.announce(Kind::AfterModulesStart));
    // The result is held back so that shutdown happens even when the application step fails. If a
    // later stage fails as well, that stage's error is returned instead of this one.
    Result<void> app = step(context_).await_result();
    (void)run.announce(Kind::BeforeModulesShutdown);  // a handler error here does not stop shutdown
    ZELK_STAGE(run.sync_shutdown_pass(n));
    ZELK_STAGE(run.announce(Kind::AfterModulesShutdown));
    ZELK_STAGE(run.announce(Kind::BeforeModulesShutdown));
    ZELK_STAGE(run.async_pass(n, true, Kind::BeforeModulesShutdown, kAsyncShutdown));
    ZELK_STAGE(run.announce(Kind::AfterModulesShutdown));
    ZELK_STAGE(run.announce(Kind::Shutdown));
#undef ZELK_STAGE
    return app;
}

}  // namespace zelk
