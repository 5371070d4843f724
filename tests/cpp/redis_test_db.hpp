// A Redis database of the test's own (tests/cpp/services_env.hpp), flushed,
// with a plain connection to it for setting up and for looking at what the
// code under test did, and the other clients that use that database.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis_connection.hpp"
#include "services_env.hpp"

namespace zelk::testing {

class RedisTestDb {
public:
    // Fails the test (naming redis-server's start command) when the server
    // is not running.
    void open() {
        auto db = services::redis_database();
        ASSERT_TRUE(db) << db.error();
        db_.emplace(std::move(*db));
        auto url = redis::parse_url(db_->url());
        ASSERT_TRUE(url);
        auto raw = redis::Connection::open(*url);
        ASSERT_TRUE(raw) << raw.error().message;
        raw_ = *raw;
        ASSERT_EQ(cmd({"FLUSHDB"}).str, "OK");
    }

    bool ready() const { return raw_ != nullptr; }
    const services::RedisDatabase& db() const { return *db_; }
    std::string url() const { return db_->url(); }

    redis::Reply cmd(std::initializer_list<std::string_view> args) {
        return cmd(std::vector<std::string_view>(args));
    }
    redis::Reply cmd(const std::vector<std::string_view>& args) {
        auto r = raw_->command(args);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : redis::Reply{};
    }

    // The CLIENT LIST lines of every other client on this database.
    std::vector<std::string> other_clients() {
        const std::string mine = "id=" + std::to_string(cmd({"CLIENT", "ID"}).integer) + " ";
        const std::string list = cmd({"CLIENT", "LIST"}).str;
        const std::string db = " db=" + std::to_string(db_->db()) + " ";
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < list.size()) {
            auto end = list.find('\n', pos);
            std::string line = list.substr(pos, end - pos);
            pos = end == std::string::npos ? list.size() : end + 1;
            if (line.find(db) != std::string::npos && !line.starts_with(mine)) out.push_back(std::move(line));
        }
        return out;
    }

    // The other clients once there are `n` of them (closed connections
    // leave the list a moment after their socket closes); waits up to 2 s.
    std::vector<std::string> other_clients_when(std::size_t n) {
        auto clients = other_clients();
        for (int i = 0; i < 200 && clients.size() != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            clients = other_clients();
        }
        return clients;
    }

    // A field ("cmd", "id", ...) of a CLIENT LIST line.
    static std::string field(const std::string& line, std::string_view name) {
        const std::string spaced = " " + line;
        const std::string key = " " + std::string(name) + "=";
        auto at = spaced.find(key);
        if (at == std::string::npos) return {};
        at += key.size();
        return spaced.substr(at, spaced.find(' ', at) - at);
    }

private:
    std::optional<services::RedisDatabase> db_;
    std::shared_ptr<redis::Connection> raw_;
};

}  // namespace zelk::testing
