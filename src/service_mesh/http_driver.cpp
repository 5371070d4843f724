#include "service_mesh/http_driver.hpp"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/timed_thread.hpp"
#include "net/tls_step.hpp"

namespace zelk {

struct HttpDriver::State {
    CURLM* multi = nullptr;
    std::mutex mu;
    std::vector<std::pair<net::CurlTransfer, Done>> incoming;
    bool stopping = false;  // under mu
    // Read by libcurl's progress calls on the driver thread, which come
    // after every step of every transfer (connecting, TLS set-up, reading),
    // in a turn over many transfers too: a fork waiting for the turn goes
    // first there.
    std::atomic<bool> cut{false};
    TimedThread thread;  // made under mu
    // Only the driver thread touches these.
    std::unordered_map<CURL*, std::pair<net::CurlTransfer, Done>> active;

    static int abort_when_cut(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        net::TlsStep::let_fork_through();
        return static_cast<State*>(state)->cut.load(std::memory_order_relaxed) ? 1 : 0;
    }

    void run() {
        for (;;) {
            {
                std::lock_guard lock(mu);
                if (stopping) break;
                for (auto& item : incoming) {
                    auto* easy = static_cast<CURL*>(item.first.easy_handle());
                    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &abort_when_cut);
                    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
                    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
                    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                        auto outcome = item.first.finish(CURLE_FAILED_INIT);
                        item.second(std::move(outcome));
                        continue;
                    }
                    active.emplace(easy, std::move(item));
                }
                incoming.clear();
            }
            int running = 0;
            {
                net::TlsStep step;
                curl_multi_perform(multi, &running);
            }
            // Cut meanwhile: what ended in this pass is dropped with the rest.
            if (cut.load(std::memory_order_relaxed)) break;
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                auto it = active.find(m->easy_handle);
                if (it == active.end()) continue;
                CURLcode code = m->data.result;
                {
                    net::TlsStep step;  // the connection's TLS session ends
                    curl_multi_remove_handle(multi, m->easy_handle);
                }
                auto item = std::move(it->second);
                active.erase(it);
                item.second(item.first.finish(code));
            }
            // Wakes for socket activity, libcurl's own timers (the transfer
            // time-outs), a new transfer or a stop.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& [easy, item] : active) {
            net::TlsStep step;
            curl_multi_remove_handle(multi, easy);
        }
        active.clear();
    }
};

HttpDriver::HttpDriver() : state_(std::make_shared<State>()) {
    net::global_init();
    state_->multi = curl_multi_init();
}

HttpDriver::~HttpDriver() {
    stop();
    net::TlsStep step;
    if (state_->multi) curl_multi_cleanup(state_->multi);
}

void HttpDriver::submit(net::CurlTransfer transfer, Done done) {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || !state_->multi) return;
    state_->incoming.emplace_back(std::move(transfer), std::move(done));
    if (!state_->thread.joinable()) state_->thread = TimedThread([s = state_.get()] { s->run(); });
    curl_multi_wakeup(state_->multi);
}

void HttpDriver::stop() noexcept { (void)stop_until(std::chrono::steady_clock::time_point::max()); }

bool HttpDriver::stop_until(std::chrono::steady_clock::time_point deadline) noexcept {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (!s.stopping) {
            s.stopping = true;
            s.cut.store(true, std::memory_order_relaxed);
            s.incoming.clear();
            if (s.multi) curl_multi_wakeup(s.multi);
        }
    }
    // No thread is made once stopping: the thread object stays as it is.
    return s.thread.join_until(deadline);
}

}  // namespace zelk
