// Capture + encode of an animated 1080p window for 20 s: this program's X11 capture and libx264 path
// against `ffmpeg -f x11grab` encoding with libx264 at the same preset, tune, bit rate, size and frame
// rate. Reports CPU seconds per encoded frame of each (process CPU: user + system) and their ratio.
//
// Needs a display of at least 1920x1080:  xvfb-run -a -s "-screen 0 1920x1080x24" capture_vs_x11grab_bench
#include "window_capture/window_capture.hpp"
#include "window_capture_backend/standin_process.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>

using namespace mz;
using namespace mz::window_capture;
using namespace std::chrono_literals;

namespace {

constexpr auto kDuration = 20s;

double cpu_seconds(const rusage& r)
{
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string run_output(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Runs ffmpeg to completion; its CPU seconds, or a negative value on failure.
double run_ffmpeg(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::vector<std::string> owned = args;
    for (auto& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return cpu_seconds(usage);
}

void BM_CaptureEncode1080pAgainstX11grab(benchmark::State& state)
{
    if (!test::have_display()) {
        state.SkipWithError("needs an X display of at least 1920x1080 (xvfb-run -s \"-screen 0 1920x1080x24\")");
        return;
    }
    const std::string out_file = (std::filesystem::temp_directory_path() / "mz-x11grab-bench.mp4").string();
    for (auto _ : state) {
        test::StandinGame game({ "--width", "1920", "--height", "1080" });
        if (!game.window()) {
            state.SkipWithError("the stand-in game did not start");
            return;
        }
        // Ours: the shell's own capture path, software encoder (no GPU here).
        auto made = new_window_capture_state(32, system_capture_services());
        rusage before {}, after {};
        getrusage(RUSAGE_SELF, &before);
        auto started = start_window_capture(*made, game.window());
        if (!started) {
            state.SkipWithError(("capture did not start: " + started.error()).c_str());
            return;
        }
        std::this_thread::sleep_for(kDuration);
        const auto status = stop_window_capture(*made);
        getrusage(RUSAGE_SELF, &after);
        const double ours_cpu = cpu_seconds(after) - cpu_seconds(before);
        const double ours_frames = double(status.submitted_packets);
        const double seconds = std::chrono::duration<double>(kDuration).count();
        const long fps = std::max(1L, std::lround(ours_frames / seconds));

        // ffmpeg: same window area, same encoder settings, our encoded frame rate.
        const char* display = std::getenv("DISPLAY");
        const double ffmpeg_cpu = run_ffmpeg({ "ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", std::to_string(fps),
            "-video_size", "1920x1080", "-draw_mouse", "0", "-i", std::string(display) + "+0,0", "-t",
            std::to_string(long(seconds)), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
            "baseline", "-pix_fmt", "nv12", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "8M", "-g", "60", "-bf", "0", out_file });
        const double ffmpeg_frames = std::atof(run_output("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                                          "stream=nb_read_packets -of csv=p=0 '" + out_file + "'").c_str());
        std::filesystem::remove(out_file);
        if (ffmpeg_cpu < 0 || ffmpeg_frames <= 0 || ours_frames <= 0) {
            state.SkipWithError("a run produced no frames");
            return;
        }
        state.counters["ours_frames"] = ours_frames;
        state.counters["ours_dropped"] = double(status.dropped_packets);
        state.counters["ours_cpu_s_per_frame"] = ours_cpu / ours_frames;
        state.counters["ffmpeg_fps"] = double(fps);
        state.counters["ffmpeg_frames"] = ffmpeg_frames;
        state.counters["ffmpeg_cpu_s_per_frame"] = ffmpeg_cpu / ffmpeg_frames;
        state.counters["ratio_ours_to_ffmpeg"] = (ours_cpu / ours_frames) / (ffmpeg_cpu / ffmpeg_frames);
    }
}
BENCHMARK(BM_CaptureEncode1080pAgainstX11grab)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
