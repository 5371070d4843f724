// ZELKHealthChecker: probes endpoints on a fixed period and keeps, per
// service, the newest 100 results. Every start spawns one probe task on the
// checker's own runtime (two threads); halting or releasing the checker
// cancels every task, stops the runtime and joins it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "service_mesh/health_check.hpp"

namespace zelk {

class ZELKHealthChecker {
public:
    using Providers = std::map<ZELKHealthCheckType, std::shared_ptr<ZELKHealthCheckProvider>>;

    // The results one service keeps, oldest dropped first.
    static constexpr std::size_t kHistoryLimit = 100;

    // A checker with the built-in probes. A zero interval is refused
    // (InvalidInput "check interval must be greater than zero"); one beyond
    // what the steady clock can add up is capped. A runtime whose threads
    // cannot start gives Other "Failed to create runtime: <os text>".
    static Result<ZELKHealthChecker> create(std::chrono::nanoseconds check_interval);
    // The same with a provider table of the caller's (tests).
    static Result<ZELKHealthChecker> create(std::chrono::nanoseconds check_interval, Providers providers);

    ZELKHealthChecker(ZELKHealthChecker&&) noexcept;
    ZELKHealthChecker& operator=(ZELKHealthChecker&&) noexcept;
    ~ZELKHealthChecker();

    // Spawns one more probe task for the endpoint, whatever already runs;
    // after `halt` it starts nothing.
    void start_health_check(std::string service_name, std::string endpoint);
    // Removes the service's whole history, and cancels and forgets the tasks
    // started for this service and endpoint (otherwise the history refills
    // at their next tick).
    void stop_health_check(std::string_view service_name, std::string_view endpoint);
    // The service's results, oldest first; empty for a service never probed.
    std::vector<health_check::ZELKHealthCheckResult> get_health_status(std::string_view service_name) const;
    ZELKHealthSummary get_service_health_summary(std::string_view service_name) const;

    // Ends every probe task and HTTP transfer in flight, stops the runtime
    // and joins its threads and the HTTP driver's (for a host that exits
    // while the checker is still referenced: no probe may run into the
    // libraries the exit tears down). The checker stays halted: later starts
    // do nothing, the history stays readable. Idempotent; a halt that finds
    // one under way waits for it. The destructor halts first.
    void halt() noexcept;
    // The same within a bound: every task, transfer and thread is told to
    // end at once (never waiting; a transfer is cut at its next step), then
    // the threads are waited for until `deadline`. True once they have all
    // ended; a later halt waits for the rest.
    bool halt(std::chrono::steady_clock::time_point deadline) noexcept;

    std::chrono::nanoseconds check_interval() const noexcept;
    // Tasks started and not stopped (tests).
    std::size_t task_count() const;

private:
    struct Impl;
    explicit ZELKHealthChecker(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// The built-in probes. The HTTP probe verifies TLS peers against the system
// trust store, or against `ca_file` when one is given (tests).
std::shared_ptr<ZELKHealthCheckProvider> make_http_health_check_provider(std::optional<std::string> ca_file = {});
std::shared_ptr<ZELKHealthCheckProvider> make_tcp_health_check_provider();
std::shared_ptr<ZELKHealthCheckProvider> make_grpc_health_check_provider();

}  // namespace zelk
