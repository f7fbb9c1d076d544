// Capture + encode of an animated 1080p window for 20 s: this program's X11 capture and libx264 path
// against `ffmpeg -f x11grab` encoding with libx264 at the same preset, tune, bit rate, size and GOP,
// at our achieved frame rate (libx264's own thread choice, and one thread; the cheaper is the peer) and
// at 60 fps. Counts every process each side makes work: its own CPU (user + system) and the X server's
// (from /proc/<server pid>/stat over the same span), printed raw and net of the server drawing the game
// alone. Prints the achieved frame rate and bit rate beside the configured ones, the cores each process
// may run on (ffmpeg gets exactly ours), the libx264 settings each side's stream carries and where they
// differ, then one line of ratios.
//
// Needs a display of at least 1920x1080:  xvfb-run -a -s "-screen 0 1920x1080x24" capture_vs_x11grab_bench
// (start both under the same taskset, so the X server shares the cores too).
#include "support/bench_report.hpp"
#include "support/process_cpu.hpp"
#include "window_capture/encoder_helpers.hpp"
#include "window_capture/nv12_converter.hpp"
#include "window_capture/window_capture.hpp"
#include "standins/standin_process.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sched.h>
#include <string>
#include <thread>

using namespace mz;
using namespace mz::window_capture;
using namespace std::chrono_literals;
using bench::allowed_cores;
using bench::process_cpu_seconds;

namespace {

constexpr auto kDuration = 20s;
constexpr auto kBaseline = 10s;
constexpr double kConfiguredBitrate = 8e6;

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

// libx264 writes its settings into the stream's first picture ("... options: cabac=0 ref=1 ..."); the
// text after "options: ", or empty.
std::string x264_options_in(std::string_view bytes)
{
    const auto at = bytes.find("options: ");
    if (at == std::string_view::npos)
        return {};
    const auto from = at + 9;
    const auto end = bytes.find('\0', from);
    return std::string(bytes.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

// What our software encoder runs with: one made exactly as the capture makes it, given grey pictures
// until its first output.
std::string our_x264_options(std::uint32_t width, std::uint32_t height)
{
    auto candidates = enumerate_h264_encoders(system_encoder_backend(), std::nullopt, false);
    if (!candidates || candidates->empty())
        return {};
    auto transform = open_h264_candidate(candidates->front(), "x264", width, height, NameInStreamingFailure::Yes);
    if (!transform)
        return {};
    std::vector<std::uint8_t> grey(nv12_length(width, height), 128);
    platform::encoder::Nv12Image image { grey.data(), width, grey.data() + std::size_t(width) * height, width, width, height };
    for (std::int64_t picture = 0; picture < 16; ++picture) {
        if (!(*transform)->process_input(image, picture * 333'333, 333'333))
            return {};
        auto out = (*transform)->process_output();
        if (out.status == platform::encoder::OutputPoll::Status::Packet)
            return x264_options_in({ reinterpret_cast<const char*>(out.packet.data.data()), out.packet.data.size() });
        if (out.status == platform::encoder::OutputPoll::Status::Failed)
            return {};
    }
    return {};
}

// "key=value" settings that differ between two option texts, as "key ours/peer".
std::string option_differences(const std::string& ours, const std::string& peer)
{
    const auto parse = [](const std::string& text) {
        std::map<std::string, std::string> out;
        std::istringstream words(text);
        for (std::string word; words >> word;) {
            const auto eq = word.find('=');
            out[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
        }
        return out;
    };
    const auto a = parse(ours), b = parse(peer);
    std::string diff;
    for (const auto& [key, value] : a) {
        const auto other = b.find(key);
        const std::string theirs = other == b.end() ? "(none)" : other->second;
        if (theirs != value)
            diff += " " + key + " " + value + "/" + theirs;
    }
    for (const auto& [key, value] : b)
        if (!a.contains(key))
            diff += " " + key + " (none)/" + value;
    return diff.empty() ? " none" : diff;
}

struct PeerRun {
    double cpu = -1; // ffmpeg's own CPU seconds
    double server_cpu = 0; // the X server's over the same span
    double frames = 0;
    double bitrate = 0;
    std::string cores;
    std::string x264_options;
    double per_frame() const { return cpu / frames; }
};

// `threads` 0 leaves libx264 its own choice.
PeerRun run_x11grab(long fps, double seconds, pid_t server, int threads = 0)
{
    const std::string out_file = (std::filesystem::temp_directory_path() / "mz-x11grab-bench.mp4").string();
    std::vector<std::string> owned { "ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", std::to_string(fps),
        "-video_size", "1920x1080", "-draw_mouse", "0", "-i", std::string(std::getenv("DISPLAY")) + "+0,0", "-t",
        std::to_string(long(seconds)), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
        "baseline", "-pix_fmt", "nv12", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "8M", "-g", "60", "-bf", "0" };
    if (threads > 0)
        owned.insert(owned.end(), { "-threads", std::to_string(threads) });
    owned.push_back(out_file);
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
    run.cpu = bench::cpu_seconds(usage);
    run.frames = std::atof(run_output("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                                      "stream=nb_read_packets -of csv=p=0 '"
        + out_file + "'")
            .c_str());
    run.bitrate = std::atof(
        run_output("ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 '" + out_file + "'").c_str());
    {
        std::ifstream in(out_file, std::ios::binary);
        std::string head(1 << 20, '\0');
        in.read(head.data(), std::streamsize(head.size()));
        head.resize(std::size_t(in.gcount()));
        run.x264_options = x264_options_in(head);
    }
    std::filesystem::remove(out_file);
    return run;
}

void BM_CaptureEncode1080pAgainstX11grab(benchmark::State& state)
{
    if (!test::have_display()) {
        state.SkipWithError("needs an X display of at least 1920x1080 (xvfb-run -s \"-screen 0 1920x1080x24\")");
        return;
    }
    const pid_t server = bench::x_server_pid();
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
        const double seconds = std::chrono::duration<double>(kDuration).count();
        // The X server drawing the game with nothing capturing it: what every run below pays anyway.
        const double idle_before = process_cpu_seconds(server);
        std::this_thread::sleep_for(kBaseline);
        const double idle_server_per_s = (process_cpu_seconds(server) - idle_before)
            / std::chrono::duration<double>(kBaseline).count();

        // Ours: the shell's own capture path, software encoder (no GPU here).
        auto made = new_window_capture_state(32, system_capture_services());
        const double ours_before = bench::own_cpu_seconds();
        const double server_before = process_cpu_seconds(server);
        auto started = start_window_capture(*made, game.window());
        if (!started) {
            state.SkipWithError(("capture did not start: " + started.error()).c_str());
            return;
        }
        std::this_thread::sleep_for(kDuration);
        const auto status = stop_window_capture(*made);
        const double ours_server = process_cpu_seconds(server) - server_before;
        const double ours_cpu = bench::own_cpu_seconds() - ours_before;
        const double ours_frames = double(status.submitted_packets);
        const double span = status.first_packet_pts_100ns && status.last_packet_pts_100ns
            ? double(*status.last_packet_pts_100ns - *status.first_packet_pts_100ns) / 1e7
            : 0;
        const double ours_bitrate = span > 0 ? double(status.replay_bytes) * 8 / span : 0;
        const long fps = std::max(1L, std::lround(ours_frames / seconds));

        // The peer at our rate with libx264's own thread choice and with one thread (the cheaper per
        // frame at this rate on a loaded machine), and at 60 fps.
        const PeerRun same_auto = run_x11grab(fps, seconds, server);
        const PeerRun same_one = run_x11grab(fps, seconds, server, 1);
        const PeerRun full_rate = run_x11grab(60, seconds, server);
        if (same_auto.cpu < 0 || same_one.cpu < 0 || full_rate.cpu < 0 || same_auto.frames <= 0 || same_one.frames <= 0
            || full_rate.frames <= 0 || ours_frames <= 0) {
            state.SkipWithError("a run produced no frames");
            return;
        }
        const PeerRun& best = same_one.per_frame() < same_auto.per_frame() ? same_one : same_auto;
        const double ours_per_frame = ours_cpu / ours_frames;
        const std::string ours_options = our_x264_options(1920, 1080);
        state.counters["ours_fps"] = ours_frames / seconds;
        state.counters["ours_Mbps"] = ours_bitrate / 1e6;
        state.counters["ours_dropped"] = double(status.dropped_packets);
        std::printf("\ncapture + encode of 1920x1080 for %.0f s (configured: 60 fps pacing, %.1f Mbit/s):\n", seconds,
            kConfiguredBitrate / 1e6);
        std::printf("  X server with the game alone: %6.1f ms/s (net figures below subtract it)\n", idle_server_per_s * 1e3);
        const auto line = [&](const char* name, double frames, double bitrate, double per_frame, double server_cpu) {
            std::printf("  %-26s %5.1f fps  %5.2f Mbit/s  CPU %6.2f ms/frame  X server %6.1f ms/s (net %6.1f)\n", name, frames / seconds,
                bitrate / 1e6, per_frame * 1e3, server_cpu * 1e3 / seconds, (server_cpu / seconds - idle_server_per_s) * 1e3);
        };
        line("ours", ours_frames, ours_bitrate, ours_per_frame, ours_server);
        const std::string at = "ffmpeg at " + std::to_string(fps) + " fps";
        line((at + ", x264 threads auto").c_str(), same_auto.frames, same_auto.bitrate, same_auto.per_frame(), same_auto.server_cpu);
        line((at + ", x264 threads 1").c_str(), same_one.frames, same_one.bitrate, same_one.per_frame(), same_one.server_cpu);
        line("ffmpeg at 60 fps", full_rate.frames, full_rate.bitrate, full_rate.per_frame(), full_rate.server_cpu);
        std::printf("  cores: ours %s, ffmpeg %s, X server %s\n", allowed_cores(getpid()).c_str(), same_auto.cores.c_str(),
            allowed_cores(server).c_str());
        std::printf("  libx264 settings, ours: %s\n", ours_options.empty() ? "(not read)" : ours_options.c_str());
        const char* best_threads = &best == &same_one ? "1" : "auto";
        std::printf("  libx264 settings, ffmpeg (threads %s): %s\n", best_threads,
            best.x264_options.empty() ? "(not read)" : best.x264_options.c_str());
        std::printf("  settings that differ, ours/ffmpeg threads %s:%s\n", best_threads,
            option_differences(ours_options, best.x264_options).c_str());
        std::printf("  peer for the ratios: ffmpeg at %ld fps, threads %s (the lower CPU per frame)\n", fps, best_threads);
        const double peer_server = best.server_cpu > 0 ? best.server_cpu : 1e-9;
        const double net_peer_server = best.server_cpu / seconds - idle_server_per_s;
        mz::bench::print_ratio_goal_line("capture-1080p",
            {
                { "cpu_per_frame/ffmpeg_same_fps", ours_per_frame / best.per_frame(), "<=0.6" },
                { "xserver_per_s/ffmpeg_same_fps", ours_server / peer_server, "<=1.0" },
                { "xserver_net_per_s/ffmpeg_same_fps",
                    net_peer_server > 0 ? (ours_server / seconds - idle_server_per_s) / net_peer_server : 0, "-" },
                { "cpu_per_frame/ffmpeg_60fps", ours_per_frame / full_rate.per_frame(), "-" },
                { "bitrate/configured", ours_bitrate / kConfiguredBitrate, "~1.0" },
            });
    }
}
BENCHMARK(BM_CaptureEncode1080pAgainstX11grab)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
