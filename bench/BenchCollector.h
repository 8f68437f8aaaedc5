// Keeps the figures of Google Benchmark's runs for a benchmark's own table
// and result lines, while its console lines go on as usual.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace benchcollector {

// Keeps the figures of the runs that Google Benchmark reports: the median of
// the repetitions, or the single run.
class Collector : public benchmark::ConsoleReporter {
  public:
    struct Figure {
        double seconds = 0;  // real time per iteration
        std::map<std::string, double> counters;
    };
    std::map<std::string, Figure> figures;

    Collector() : ConsoleReporter(::isatty(2) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &reports) override {
        for (const Run &run : reports) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name;
            Figure f;
            f.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto &c : run.counters) f.counters[c.first] = c.second.value;
            if (run.run_type == Run::RT_Aggregate || figures.count(name) == 0) figures[name] = f;
        }
        ConsoleReporter::ReportRuns(reports);
    }
    // The figure of a benchmark; all zero for one that did not run.
    const Figure &at(const std::string &name) const {
        static const Figure none;
        auto it = figures.find(name);
        return it == figures.end() ? none : it->second;
    }
};

}  // namespace benchcollector
