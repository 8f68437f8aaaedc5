// The result lines of the benchmarks (--results=FILE): one line per measure
// that has a goal, five fields separated by tabs,
//
//   measure  result  goal  met  detail
//
// with met "yes" or "no", judged by the benchmark that owns the goal. The
// texts are Markdown cells; scripts/bench joins the lines of every benchmark
// into one table.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace benchresults {

struct Row {
    std::string measure, result, goal;
    bool met = false;
    std::string detail;
};

// Writes the rows to a temporary file beside path and renames it into place;
// false if that fails.
inline bool write(const std::string &path, const std::vector<Row> &rows) {
    const std::string temporary = path + ".part";
    std::FILE *fp = std::fopen(temporary.c_str(), "w");
    if (fp == nullptr) return false;
    bool ok = true;
    for (const Row &r : rows)
        ok = std::fprintf(fp, "%s\t%s\t%s\t%s\t%s\n", r.measure.c_str(), r.result.c_str(), r.goal.c_str(),
                          r.met ? "yes" : "no", r.detail.c_str()) > 0 &&
             ok;
    ok = std::fclose(fp) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// printf into a std::string, for the texts of a row.
inline std::string text(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string text(const char *format, ...) {
    char buffer[256];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace benchresults
