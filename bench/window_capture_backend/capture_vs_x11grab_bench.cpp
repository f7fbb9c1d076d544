// Capture + encode of an animated 1080p window for 20 s: this program's X11 capture and libx264 path
// against `ffmpeg -f x11grab` encoding with libx264 at the same preset, tune, bit rate, size and GOP,
// once at our achieved frame rate and once at 60 fps. Counts every process each side makes work: its
// own CPU (user + system) and the X server's (from /proc/<server pid>/stat over the same span). Prints
// the achieved frame rate and bit rate beside the configured ones, the cores each process may run on
// (ffmpeg gets exactly ours), then one line of ratios.
//
// Needs a display of at least 1920x1080:  xvfb-run -a -s "-screen 0 1920x1080x24" capture_vs_x11grab_bench
// (start both under the same taskset, so the X server shares the cores too).
#include "support/bench_report.hpp"
#include "window_capture/window_capture.hpp"
#include "standins/standin_process.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>

using namespace mz;
using namespace mz::window_capture;
using namespace std::chrono_literals;

namespace {

constexpr auto kDuration = 20s;
constexpr double kConfiguredBitrate = 8e6;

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

// The X server of $DISPLAY: the Xvfb/Xorg process whose arguments name the display.
pid_t x_server_pid()
{
    const char* display = std::getenv("DISPLAY");
    if (!display)
        return -1;
    std::string name = display;
    name = name.substr(0, name.find('.'));
    DIR* proc = opendir("/proc");
    pid_t found = -1;
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');)
            args.push_back(arg);
        if (args.empty())
            continue;
        const std::string exe = std::filesystem::path(args[0]).filename();
        if (exe != "Xvfb" && exe != "Xorg" && exe != "X")
            continue;
        for (const auto& arg : args)
            if (arg == name)
                found = pid;
    }
    if (proc)
        closedir(proc);
    return found;
}

// utime + stime of a process in seconds, from /proc/<pid>/stat.
double process_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The cores a process may run on, as the kernel lists them ("2-7").
std::string allowed_cores(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 18));
    return "?";
}

struct PeerRun {
    double cpu = -1;          // ffmpeg's own CPU seconds
    double server_cpu = 0;    // the X server's over the same span
    double frames = 0;
    double bitrate = 0;
    std::string cores;
};

PeerRun run_x11grab(long fps, double seconds, pid_t server)
{
    const std::string out_file = (std::filesystem::temp_directory_path() / "mz-x11grab-bench.mp4").string();
    std::vector<std::string> owned { "ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", std::to_string(fps),
        "-video_size", "1920x1080", "-draw_mouse", "0", "-i", std::string(std::getenv("DISPLAY")) + "+0,0", "-t",
        std::to_string(long(seconds)), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
        "baseline", "-pix_fmt", "nv12", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "8M", "-g", "60", "-bf", "0", out_file };
    std::vector<char*> argv;
    for (auto& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    PeerRun run;
    const double server_before = process_cpu_seconds(server);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
        return run;
    // Inherited already; set again so no runner's pinning of this thread alone can differ.
    cpu_set_t ours;
    if (sched_getaffinity(0, sizeof ours, &ours) == 0)
        sched_setaffinity(pid, sizeof ours, &ours);
    run.cores = allowed_cores(pid);
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return run;
    run.server_cpu = process_cpu_seconds(server) - server_before;
    run.cpu = cpu_seconds(usage);
    run.frames = std::atof(run_output("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                      "stream=nb_read_packets -of csv=p=0 '" + out_file + "'").c_str());
    run.bitrate = std::atof(run_output("ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 '"
                                       + out_file + "'").c_str());
    std::filesystem::remove(out_file);
    return run;
}

void BM_CaptureEncode1080pAgainstX11grab(benchmark::State& state)
{
    if (!test::have_display()) {
        state.SkipWithError("needs an X display of at least 1920x1080 (xvfb-run -s \"-screen 0 1920x1080x24\")");
        return;
    }
    const pid_t server = x_server_pid();
    if (server <= 0) {
        state.SkipWithError("the X server's process was not found");
        return;
    }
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
        const double server_before = process_cpu_seconds(server);
        auto started = start_window_capture(*made, game.window());
        if (!started) {
            state.SkipWithError(("capture did not start: " + started.error()).c_str());
            return;
        }
        std::this_thread::sleep_for(kDuration);
        const auto status = stop_window_capture(*made);
        const double ours_server = process_cpu_seconds(server) - server_before;
        getrusage(RUSAGE_SELF, &after);
        const double ours_cpu = cpu_seconds(after) - cpu_seconds(before);
        const double ours_frames = double(status.submitted_packets);
        const double seconds = std::chrono::duration<double>(kDuration).count();
        const double span = status.first_packet_pts_100ns && status.last_packet_pts_100ns
            ? double(*status.last_packet_pts_100ns - *status.first_packet_pts_100ns) / 1e7
            : 0;
        const double ours_bitrate = span > 0 ? double(status.replay_bytes) * 8 / span : 0;
        const long fps = std::max(1L, std::lround(ours_frames / seconds));

        const PeerRun same_rate = run_x11grab(fps, seconds, server);
        const PeerRun full_rate = run_x11grab(60, seconds, server);
        if (same_rate.cpu < 0 || full_rate.cpu < 0 || same_rate.frames <= 0 || full_rate.frames <= 0 || ours_frames <= 0) {
            state.SkipWithError("a run produced no frames");
            return;
        }
        const double ours_per_frame = ours_cpu / ours_frames;
        const double same_per_frame = same_rate.cpu / same_rate.frames, full_per_frame = full_rate.cpu / full_rate.frames;
        state.counters["ours_fps"] = ours_frames / seconds;
        state.counters["ours_Mbps"] = ours_bitrate / 1e6;
        state.counters["ours_dropped"] = double(status.dropped_packets);
        std::printf("\ncapture + encode of 1920x1080 for %.0f s (configured: 60 fps pacing, %.1f Mbit/s):\n", seconds,
                    kConfiguredBitrate / 1e6);
        std::printf("  ours              %5.1f fps  %5.2f Mbit/s  CPU %6.2f ms/frame  X server %6.1f ms/s\n",
                    ours_frames / seconds, ours_bitrate / 1e6, ours_per_frame * 1e3, ours_server * 1e3 / seconds);
        std::printf("  ffmpeg at %2ld fps  %5.1f fps  %5.2f Mbit/s  CPU %6.2f ms/frame  X server %6.1f ms/s\n", fps,
                    same_rate.frames / seconds, same_rate.bitrate / 1e6, same_per_frame * 1e3, same_rate.server_cpu * 1e3 / seconds);
        std::printf("  ffmpeg at 60 fps  %5.1f fps  %5.2f Mbit/s  CPU %6.2f ms/frame  X server %6.1f ms/s\n",
                    full_rate.frames / seconds, full_rate.bitrate / 1e6, full_per_frame * 1e3, full_rate.server_cpu * 1e3 / seconds);
        std::printf("  cores: ours %s, ffmpeg %s, X server %s\n", allowed_cores(getpid()).c_str(), same_rate.cores.c_str(),
                    allowed_cores(server).c_str());
        const double peer_server = same_rate.server_cpu > 0 ? same_rate.server_cpu : 1e-9;
        mz::bench::print_ratio_goal_line("capture-1080p", {
            { "cpu_per_frame/ffmpeg_same_fps", ours_per_frame / same_per_frame, "<=0.6" },
            { "xserver_per_s/ffmpeg_same_fps", ours_server / peer_server, "<=1.0" },
            { "cpu_per_frame/ffmpeg_60fps", ours_per_frame / full_per_frame, "-" },
            { "bitrate/configured", ours_bitrate / kConfiguredBitrate, "~1.0" },
        });
    }
}
BENCHMARK(BM_CaptureEncode1080pAgainstX11grab)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
