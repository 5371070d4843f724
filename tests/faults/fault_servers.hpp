// What the fault suite shares: taking a server of its own set down and up
// again, or stopping and continuing its process, through scripts/services
// (by the pid that set recorded), and running a call under a time limit.
//
// scripts/faults starts a set of servers for this binary alone (its own env
// file, named by SERVICES_ENV, and its own ports), so the restarts here never
// reach the servers other suites use. A call that outlives its limit fails
// the test and ends the process at once: a hung client must not hang the run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "queue/queue.hpp"
#include "services_env.hpp"

namespace zelk::testing::faults {

using namespace std::chrono_literals;

// `scripts/services <action> <names>` on this suite's set; fails the test
// when the script fails.
inline void services(const std::string& action, const std::string& names) {
    const char* env = std::getenv("SERVICES_ENV");
    ASSERT_TRUE(env && *env) << "the fault suite runs on a server set of its own: run it through scripts/faults";
    const std::string cmd = std::string(ZELK_SOURCE_DIR) + "/scripts/services " + action + " " + names + " >&2";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
inline void down(const std::string& names) { services("down", names); }
inline void up(const std::string& names) { services("up", names); }
// SIGSTOP / SIGCONT of the server's process: it keeps its sockets open and
// answers nothing meanwhile.
inline void pause_server(const std::string& names) { services("pause", names); }
inline void resume_server(const std::string& names) { services("resume", names); }
// rabbitmqctl on this set's node, `args` as the shell would split them.
inline void rabbitmqctl(const std::string& args) { services("rabbitmqctl", args); }

// Runs `call` on a thread of its own; returns its result when it ends within
// `limit`. Otherwise the process ends with the test's failure printed.
template <class F>
auto within(std::chrono::milliseconds limit, const char* what, F&& call) {
    std::packaged_task<decltype(call())()> task(std::forward<F>(call));
    auto done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAULT SUITE: %s did not end within %lld ms\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    return done.get();
}

inline std::string error_text(const auto& r) { return r ? std::string("<success>") : r.error().display(); }

// A failure the fault must cause: an error (never a success) whose text
// begins with `prefix`.
inline void expect_failure(const auto& r, std::string_view prefix, const char* what) {
    ASSERT_FALSE(r.has_value()) << what << " reported success";
    EXPECT_TRUE(r.error().display().starts_with(prefix)) << what << ": " << r.error().display();
}

constexpr auto kCallLimit = 10s;

// The AMQP URI of this set's RabbitMQ; empty (and the test failed) without one.
inline std::string rabbitmq_uri() {
    auto s = services::server("rabbitmq");
    if (!s) {
        ADD_FAILURE() << s.error();
        return {};
    }
    return s->vars["AMQP_URL"];
}

inline ZELKQueueMessage text_message(std::string_view text) {
    return ZELKQueueMessage::create(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The next message of `consumer`, which must be waiting (an empty receive
// waits seconds, or without limit).
inline std::optional<ZELKQueueMessage> receive_one(ZELKQueueConsumer& consumer) {
    auto r = within(kCallLimit, "a queue receive", [&] { return consumer.receive(); });
    EXPECT_TRUE(r.has_value()) << error_text(r);
    if (!r) return std::nullopt;
    EXPECT_TRUE(r->has_value()) << "no message where one was due";
    return *r;
}

// The queue's count of waiting messages; an impossible count on failure.
inline std::uint64_t message_count(ZELKQueue& queue) {
    auto stats = within(kCallLimit, "queue statistics", [&] { return queue.get_stats(); });
    EXPECT_TRUE(stats.has_value()) << error_text(stats);
    return stats ? stats->message_count : ~0ull;
}

}  // namespace zelk::testing::faults
