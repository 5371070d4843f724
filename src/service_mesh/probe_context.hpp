// What a probe gets from the checker running it: the checker's io_context,
// its HTTP driver and the stop of the task running the probe. Included only
// by the files that run probes (they include Asio anyway).
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "service_mesh/health_check.hpp"
#include "service_mesh/http_driver.hpp"

namespace zelk {

// The stop of one probe task. The probe in flight leaves here how to
// abandon itself (cancel its connect and close its socket), so that a stop
// frees what it holds at once rather than when the attempt times out.
class ProbeStop {
public:
    // Kept until `clear` or the stop; run at once when the task is already
    // stopped. A task runs one probe at a time.
    void on_stop(std::function<void()> abandon) {
        {
            std::lock_guard lock(mu_);
            if (!stopped_.load()) {
                abandon_ = std::move(abandon);
                return;
            }
        }
        abandon();
    }
    // The probe ended: nothing left to abandon.
    void clear() {
        std::function<void()> done;
        std::lock_guard lock(mu_);
        done.swap(abandon_);
    }
    void stop() {
        std::function<void()> abandon;
        {
            std::lock_guard lock(mu_);
            stopped_.store(true);
            abandon.swap(abandon_);
        }
        if (abandon) abandon();
    }
    bool stopped() const noexcept { return stopped_.load(); }

private:
    std::mutex mu_;
    std::atomic<bool> stopped_{false};
    std::function<void()> abandon_;
};

struct ProbeContext {
    boost::asio::io_context& io;
    HttpDriver& http;
    // The task's own; none where nothing stops the probe.
    std::shared_ptr<ProbeStop> stop = nullptr;
};

}  // namespace zelk
