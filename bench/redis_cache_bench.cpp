// ZELKRedisCache get/set against a raw hiredis loop on one connection with
// the same commands (the limit), on the redis-server of scripts/services
// (scripts/bench starts it). One caller, then 8 threads sharing one backend:
// the multiplexed connection keeps several commands in flight.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "cache/backends/redis_backend.hpp"

namespace {

const std::string kValue = "\"a typical cached value of some sixty characters, with a quote in it\"";

// Splits each line at its first '=', so "A=b=c" gives the key "A" and the value "b=c"; a repeated
// key keeps its last value. A file that cannot be opened gives an empty map, which url() then
// reports as redis not running.
std::map<std::string, std::string> env() {
    const char* path = std::getenv("SERVICES_ENV");
    std::ifstream in(path ? path : ".services.env");
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Reading line[0] needs no check for an empty line: it is reached only once an '=' was
        // found, so the line has at least one character.
        if (eq != std::string::npos && line[0] != '#') out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Database 63: the last number, far from the ones the tests take first.
std::string url() {
    auto e = env();
    if (!e.count("REDIS_PORT")) {
        std::fprintf(stderr, "redis is not running: start it with scripts/services start redis\n");
        std::exit(1);
    }
    return "redis://:" + e["REDIS_PASSWORD"] + "@127.0.0.1:" + e["REDIS_PORT"] + "/63";
}

std::shared_ptr<zelk::ZELKRedisCache> backend() {
    // A function-local static is initialised once even when 8 threads arrive together, so they all
    // get the same cache object. A failed create ends the process.
    static auto b = [] {
        auto r = zelk::ZELKRedisCache::create(url());
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().display().c_str());
            std::exit(1);
        }
        return *r;
    }();
    return b;
}

void BM_RedisCacheGetSet(benchmark::State& state) {
    auto b = backend();
    // One key per thread, "bench:zelk:0" to "bench:zelk:7" in the 8-thread run, so that threads do
    // not overwrite each other's entries.
    const std::string key = "bench:zelk:" + std::to_string(state.thread_index());
    for (auto _ : state) {
        benchmark::DoNotOptimize(b->set(key, kValue, std::nullopt));
        benchmark::DoNotOptimize(b->get(key));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_RawHiredisGetSet(benchmark::State& state) {
    auto e = env();
    redisContext* c = redisConnect("127.0.0.1", std::atoi(e["REDIS_PORT"].c_str()));
    freeReplyObject(redisCommand(c, "AUTH %s", e["REDIS_PASSWORD"].c_str()));
    freeReplyObject(redisCommand(c, "SELECT 63"));
    const std::string key = "bench:raw";
    for (auto _ : state) {
        const char* set_argv[] = {"SET", key.c_str(), kValue.c_str()};
        // With explicit lengths hiredis sends the bytes as they are and parses no format string; 3
        // is the length of "SET", and of "GET" below.
        const std::size_t set_len[] = {3, key.size(), kValue.size()};
        freeReplyObject(redisCommandArgv(c, 3, set_argv, set_len));
        const char* get_argv[] = {"GET", key.c_str()};
        const std::size_t get_len[] = {3, key.size()};
        auto* r = static_cast<redisReply*>(redisCommandArgv(c, 2, get_argv, get_len));
        benchmark::DoNotOptimize(r);
        freeReplyObject(r);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    redisFree(c);
}

// Wall-clock time, because the caller spends much of each iteration blocked on the socket, which
// its processor time would leave out.
BENCHMARK(BM_RawHiredisGetSet)->Name("Redis cache get + set [raw hiredis loop]")->UseRealTime();
BENCHMARK(BM_RedisCacheGetSet)->Name("Redis cache get + set [zelk]")->UseRealTime();
BENCHMARK(BM_RedisCacheGetSet)->Name("Redis cache get + set [zelk]")->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
