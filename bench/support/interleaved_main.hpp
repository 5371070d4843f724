// main() for a driver whose cases are compared with each other on a machine
// whose load changes while they run: the repetitions of all its runs are
// shuffled together (Google Benchmark's random interleaving), so a change in
// load falls on every variant alike instead of on whichever ran then. Flags
// on the command line still override it.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace zelk::bench {

// 1, 2, 4 and 8 threads, in real time, each repeated five times and reported
// by its statistics (scripts/bench takes the median).
inline void threads_1_to_8(benchmark::internal::Benchmark* b) {
    b->ThreadRange(1, 8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

inline int interleaved_main(int argc, char** argv) {
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace zelk::bench
