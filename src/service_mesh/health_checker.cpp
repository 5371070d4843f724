#include "service_mesh/health_checker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/diagnostics.hpp"
#include "core/fork_held.hpp"
#include "core/text_hash.hpp"
#include "net/owned_runtime.hpp"
#include "service_mesh/probe_context.hpp"

namespace zelk {

namespace asio = boost::asio;
using ProbeResult = health_check::ZELKHealthCheckResult;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr std::string_view kTarget = "zelk::service_mesh::health_check";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Far enough that no deadline (start + k * interval) can overflow the clock.
constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::hours(24 * 365 * 100);

// Results per service. Short critical sections only: nothing holds this
// lock across a suspension.
struct History {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::deque<ProbeResult>, TextHash, std::equal_to<>> by_service;

    // Stores unless the task was stopped: checked under the lock, so a
    // stop that removes the history afterwards finds nothing left behind.
    void store(const std::string& service, ProbeResult r, const ProbeStop& stop) {
        std::lock_guard lock(mu);
        if (stop.stopped()) return;
        auto& list = by_service[service];
        list.push_back(std::move(r));
        while (list.size() > ZELKHealthChecker::kHistoryLimit) list.pop_front();
    }
};

// Every checker's history, whose lock is held across a fork: the results stay
// readable in a forked child, where a store the probe threads had under way
// at the fork would otherwise leave the lock held for good (the threads are
// not there).
struct Histories {
    static ForkHeldSet<History>& get() {
        static auto& all = *new ForkHeldSet<History>;  // fork handlers may run at exit
        return all;
    }
    static void before_fork() {
        get().before_fork([](History& h) { h.mu.lock(); });
    }
    static void after_fork_in_parent() {
        get().after_fork_in_parent([](History& h) { h.mu.unlock(); });
    }
    static void after_fork_in_child() {
        get().after_fork_in_child([](History& h) { h.mu.unlock(); });
    }
    static void add(const std::shared_ptr<History>& h) {
        static const int hooks = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        (void)hooks;
        get().add(h);
    }
};

// One probe task: cancelled by its stop, which abandons the probe in
// flight, and by cancelling its timer on its strand.
struct Task {
    Task(Strand s, std::string svc, std::string ep, asio::io_context& io, HttpDriver& http)
        : strand(std::move(s)), timer(strand), service(std::move(svc)), endpoint(std::move(ep)),
          context{io, http, std::make_shared<ProbeStop>()} {}
    Strand strand;
    asio::steady_timer timer;
    std::string service;
    std::string endpoint;
    ProbeContext context;
    const ProbeStop& stop() const { return *context.stop; }
};

void cancel(const std::shared_ptr<Task>& t) {
    t->context.stop->stop();
    asio::post(t->strand, [t] { t->timer.cancel(); });
}

// Where a probe's outcome meets the task awaiting it: the provider may
// complete on any thread, the task resumes on its strand.
struct ProbeWait {
    explicit ProbeWait(Strand s) : signal(std::move(s)) { signal.expires_at(asio::steady_timer::time_point::max()); }
    std::mutex mu;
    std::optional<Result<ProbeResult>> outcome;
    asio::steady_timer signal;
};

asio::awaitable<Result<ProbeResult>> run_probe(ZELKHealthCheckProvider& provider, ProbeContext& context,
                                                const std::string& endpoint,
                                                const health_check::ZELKHealthCheckConfig& config, Strand strand) {
    auto wait = std::make_shared<ProbeWait>(strand);
    provider.check_health(context, endpoint, config, [wait, strand](Result<ProbeResult> r) {
        {
            std::lock_guard lock(wait->mu);
            wait->outcome = std::move(r);
        }
        asio::post(strand, [wait] { wait->signal.cancel(); });
    });
    for (;;) {
        {
            std::lock_guard lock(wait->mu);
            if (wait->outcome) co_return std::move(*wait->outcome);
        }
        if (context.stop->stopped()) co_return std::unexpected(ZELKError::service_mesh("stopped"));
        co_await wait->signal.async_wait(kTuple);
    }
}

}  // namespace

struct ZELKHealthChecker::Impl {
    std::chrono::nanoseconds interval;
    // Never changes after construction, so it needs no lock.
    std::shared_ptr<const Providers> providers;
    std::shared_ptr<History> history = std::make_shared<History>();
    mutable std::mutex tasks_mu;
    std::vector<std::shared_ptr<Task>> tasks;
    bool halted = false;  // under tasks_mu
    std::unique_ptr<net::OwnedRuntime> runtime;
    HttpDriver http;

    bool halt(std::chrono::steady_clock::time_point deadline) noexcept {
        std::vector<std::shared_ptr<Task>> running;
        {
            std::lock_guard lock(tasks_mu);
            halted = true;
            running.swap(tasks);
        }
        for (auto& t : running) t->context.stop->stop();
        // From here only the tasks' own frames hold them, so their timers
        // go with the frames, while the context still exists.
        running.clear();
        // Both told before either is waited for. The driver may still post
        // an outcome to the stopped context until it ends, which the context
        // drops with the handlers it holds when it goes (after both).
        (void)http.stop_until(std::chrono::steady_clock::time_point::min());
        bool runtime_ended = !runtime || runtime->stop_until(deadline);
        return http.stop_until(deadline) && runtime_ended;
    }

    ~Impl() { halt(std::chrono::steady_clock::time_point::max()); }
};

namespace {

asio::awaitable<void> probe_task(std::shared_ptr<Task> task, std::shared_ptr<const ZELKHealthChecker::Providers> providers,
                                 std::shared_ptr<History> history, ZELKHealthCheckType kind,
                                 std::chrono::nanoseconds interval) {
    const health_check::ZELKHealthCheckConfig config;
    // Absolute deadlines: a tick missed during a slow probe fires at once.
    auto deadline = asio::steady_timer::clock_type::now();
    while (!task->stop().stopped()) {
        task->timer.expires_at(deadline);
        co_await task->timer.async_wait(kTuple);
        if (task->stop().stopped()) break;
        deadline += std::chrono::duration_cast<asio::steady_timer::duration>(interval);
        auto it = providers->find(kind);
        if (it == providers->end()) continue;
        auto outcome = co_await run_probe(*it->second, task->context, task->endpoint, config, task->strand);
        if (task->stop().stopped()) break;
        if (!outcome) {
            diag::log(diag::Level::Warn, kTarget, "Health check failed for {}: {}", task->endpoint,
                      outcome.error().display());
            continue;
        }
        history->store(task->service, std::move(*outcome), task->stop());
    }
}

}  // namespace

Result<ZELKHealthChecker> ZELKHealthChecker::create(std::chrono::nanoseconds check_interval) {
    Providers p;
    p[ZELKHealthCheckType::Http] = make_http_health_check_provider();
    p[ZELKHealthCheckType::Tcp] = make_tcp_health_check_provider();
    p[ZELKHealthCheckType::Grpc] = make_grpc_health_check_provider();
    return create(check_interval, std::move(p));
}

Result<ZELKHealthChecker> ZELKHealthChecker::create(std::chrono::nanoseconds check_interval, Providers providers) {
    if (check_interval <= std::chrono::nanoseconds::zero())
        return std::unexpected(ZELKError::invalid_input("check interval must be greater than zero"));
    auto impl = std::make_unique<Impl>();
    Histories::add(impl->history);
    impl->interval = std::min(check_interval, kMaxInterval);
    impl->providers = std::make_shared<const Providers>(std::move(providers));
    auto runtime = net::OwnedRuntime::create(2);
    if (!runtime) return std::unexpected(ZELKError::other("Failed to create runtime: " + runtime.error().display()));
    impl->runtime = std::move(*runtime);
    return ZELKHealthChecker(std::move(impl));
}

ZELKHealthChecker::ZELKHealthChecker(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ZELKHealthChecker::ZELKHealthChecker(ZELKHealthChecker&&) noexcept = default;
ZELKHealthChecker& ZELKHealthChecker::operator=(ZELKHealthChecker&&) noexcept = default;
ZELKHealthChecker::~ZELKHealthChecker() = default;

void ZELKHealthChecker::start_health_check(std::string service_name, std::string endpoint) {
    const ZELKHealthCheckType kind = select_check_type(endpoint);
    std::lock_guard lock(impl_->tasks_mu);
    if (impl_->halted) return;
    auto& io = impl_->runtime->context();
    auto task = std::make_shared<Task>(asio::make_strand(io), std::move(service_name), std::move(endpoint), io,
                                       impl_->http);
    asio::co_spawn(task->strand, probe_task(task, impl_->providers, impl_->history, kind, impl_->interval),
                   asio::detached);
    impl_->tasks.push_back(std::move(task));
}

void ZELKHealthChecker::stop_health_check(std::string_view service_name, std::string_view endpoint) {
    {
        std::lock_guard lock(impl_->tasks_mu);
        std::erase_if(impl_->tasks, [&](const std::shared_ptr<Task>& t) {
            if (t->service != service_name || t->endpoint != endpoint) return false;
            cancel(t);
            return true;
        });
    }
    std::lock_guard lock(impl_->history->mu);
    if (auto it = impl_->history->by_service.find(service_name); it != impl_->history->by_service.end())
        impl_->history->by_service.erase(it);
}

std::vector<ProbeResult> ZELKHealthChecker::get_health_status(std::string_view service_name) const {
    std::lock_guard lock(impl_->history->mu);
    auto it = impl_->history->by_service.find(service_name);
    if (it == impl_->history->by_service.end()) return {};
    return {it->second.begin(), it->second.end()};
}

ZELKHealthSummary ZELKHealthChecker::get_service_health_summary(std::string_view service_name) const {
    return ZELKHealthSummary::of(std::string(service_name), get_health_status(service_name));
}

void ZELKHealthChecker::halt() noexcept { (void)halt(std::chrono::steady_clock::time_point::max()); }

bool ZELKHealthChecker::halt(std::chrono::steady_clock::time_point deadline) noexcept {
    return !impl_ || impl_->halt(deadline);
}

std::chrono::nanoseconds ZELKHealthChecker::check_interval() const noexcept { return impl_->interval; }

std::size_t ZELKHealthChecker::task_count() const {
    std::lock_guard lock(impl_->tasks_mu);
    return impl_->tasks.size();
}

}  // namespace zelk
