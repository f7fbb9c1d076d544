#pragma once
// The peer of the export benchmarks: ffmpeg's copy loop, timed by ffmpeg itself.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace mz::bench {

// Runs ffmpeg with -benchmark and `arguments`; its copy loop's real time ("bench: ... rtime=0.045s") in
// seconds, start-up excluded, or -1 when it failed.
inline double ffmpeg_copy_loop_seconds(const std::string& arguments)
{
    const std::string command = "ffmpeg -nostdin -benchmark -v info -y " + arguments + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        if (pclose(pipe) != 0)
            return -1;
    }
    const auto at = out.find("rtime=");
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 6);
}

} // namespace mz::bench
