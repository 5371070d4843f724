#include "service_mesh/http_driver.hpp"

#include <curl/curl.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk {

struct HttpDriver::State {
    CURLM* multi = nullptr;
    std::mutex mu;
    std::vector<std::pair<net::CurlTransfer, Done>> incoming;
    bool stopping = false;
    std::thread thread;
    // Only the driver thread touches these.
    std::unordered_map<CURL*, std::pair<net::CurlTransfer, Done>> active;

    void run() {
        for (;;) {
            {
                std::lock_guard lock(mu);
                if (stopping) break;
                for (auto& item : incoming) {
                    auto* easy = static_cast<CURL*>(item.first.easy_handle());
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
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                auto it = active.find(m->easy_handle);
                if (it == active.end()) continue;
                CURLcode code = m->data.result;
                curl_multi_remove_handle(multi, m->easy_handle);
                auto item = std::move(it->second);
                active.erase(it);
                item.second(item.first.finish(code));
            }
            // Wakes for socket activity, libcurl's own timers (the transfer
            // time-outs), a new transfer or a stop.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& [easy, item] : active) curl_multi_remove_handle(multi, easy);
        active.clear();
    }
};

HttpDriver::HttpDriver() : state_(std::make_shared<State>()) {
    net::global_init();
    state_->multi = curl_multi_init();
}

HttpDriver::~HttpDriver() {
    stop();
    if (state_->multi) curl_multi_cleanup(state_->multi);
}

void HttpDriver::submit(net::CurlTransfer transfer, Done done) {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || !state_->multi) return;
    state_->incoming.emplace_back(std::move(transfer), std::move(done));
    if (!state_->thread.joinable()) state_->thread = std::thread([s = state_.get()] { s->run(); });
    curl_multi_wakeup(state_->multi);
}

void HttpDriver::stop() noexcept {
    std::thread t;
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopping) return;
        state_->stopping = true;
        t = std::move(state_->thread);
        state_->incoming.clear();
    }
    if (state_->multi) curl_multi_wakeup(state_->multi);
    if (t.joinable()) t.join();
}

}  // namespace zelk
