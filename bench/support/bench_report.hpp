#pragma once
// What every side-by-side benchmark prints: medians of repeated runs, the machine's load while it ran,
// and one line of ratios (ours / peer) a reader can compare across runs.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

namespace mz::bench {

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU seconds of the calling thread.
inline double thread_cpu_seconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// "load 3.10 2.95 2.40 on 8 cpus": the machine is shared, so every figure says how busy it was.
inline std::string load_note()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[96];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f on %ld cpus", one, five, fifteen, sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

// "ratios <what>: a=0.612 b=1.050 (load ...)" on one line.
inline void print_ratio_line(const std::string& what, const std::vector<std::pair<std::string, double>>& ratios)
{
    std::string line = "ratios " + what + ":";
    char value[64];
    for (const auto& [name, ratio] : ratios) {
        std::snprintf(value, sizeof value, " %s=%.3f", name.c_str(), ratio);
        line += value;
    }
    std::printf("%s (%s)\n", line.c_str(), load_note().c_str());
    std::fflush(stdout);
}

struct RatioGoal {
    std::string name;
    double ratio;
    std::string goal; // e.g. "<=1.0"
};

// "ratios <what>: a=0.612 (goal <=0.6) b=1.050 (goal <=1.0) (load ...)" on one line.
inline void print_ratio_goal_line(const std::string& what, const std::vector<RatioGoal>& ratios)
{
    std::string line = "ratios " + what + ":";
    char value[128];
    for (const auto& r : ratios) {
        std::snprintf(value, sizeof value, " %s=%.3f (goal %s)", r.name.c_str(), r.ratio, r.goal.c_str());
        line += value;
    }
    std::printf("%s (%s)\n", line.c_str(), load_note().c_str());
    std::fflush(stdout);
}

} // namespace mz::bench
