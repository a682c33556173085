// What the benchmarks that check a target share: whether this run enforces
// time targets, and the times Google Benchmark measured.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace benchtargets {

// Targets are enforced when ORB_BENCH_STRICT is set (make bench); the quick
// runs of ctest only print them.
inline bool Strict() { return std::getenv("ORB_BENCH_STRICT") != nullptr; }

// The real time of each benchmark, in its time unit, as reported: the median
// of its repetitions, or its one run.
class TimeCapture : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration && medians_.count(r.run_name.str()) == 0) {
                times[r.run_name.str()] = r.GetAdjustedRealTime();
            } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times[r.run_name.str()] = r.GetAdjustedRealTime();
                medians_.insert(r.run_name.str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;

  private:
    std::set<std::string> medians_;
};

// Runs the benchmarks the arguments select; their times.
inline std::map<std::string, double> RunAll(int* argc, char** argv) {
    benchmark::Initialize(argc, argv);
    TimeCapture capture;
    benchmark::RunSpecifiedBenchmarks(&capture);
    benchmark::Shutdown();
    return capture.times;
}

// Prints a measured value beside its limit; false when it is over the limit
// in a strict run.
inline bool AtMost(const std::string& what, double value, double limit) {
    std::printf("%s: %.2f (target <= %.2f)%s\n", what.c_str(), value, limit, value <= limit ? "" : " MISSED");
    return value <= limit || !Strict();
}

}  // namespace benchtargets
