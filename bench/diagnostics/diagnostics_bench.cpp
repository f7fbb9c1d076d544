// Cost of one diagnostics collection over a busy data root: native.log and backend.log at the 4 MiB the
// shell rotates at (each read twice), ten runs with receipts, ten analyses, three conversations. And the
// redaction pass over the finished text, with no secret present (the usual case) and with one.
#include "diagnostics/diagnostics.hpp"

#include "fakes/capture_fake.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/processes_fake.hpp"
#include "fakes/raw_input_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "lib/native_log.hpp"
#include "raw_input/raw_input.hpp"

#include <benchmark/benchmark.h>

#include <fstream>

using namespace mz;
using namespace mz::diagnostics;

namespace {

// log_of stops at the first whole line that reaches this size, so each of the two big logs ends up
// this long or less than one line past it.
constexpr std::size_t kRotateBytes = 0x400000;

// Missing parent folders are created first, so the nested run, analysis and conversation paths
// need no separate setup. The stream is a temporary, so it is flushed and closed at the end of the
// statement.
void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Appends whole copies of line until the text reaches at least bytes, so it never ends mid-line
// and overshoots by less than one line. For example, bytes 10 with a 4-character line gives three
// copies, 12 characters. With bytes 0 the result is empty. Reserving one extra line avoids
// regrowth.
std::string log_of(std::size_t bytes, std::string_view line)
{
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes)
        text += line;
    return text;
}

// Every host fact is a fixed answer, so these values are the same in every run and take no time to
// produce.
class QuietHost final : public HostFacts {
public:
    std::vector<std::string> gpu_names() override { return { "i915 (renderD128)" }; }
    std::optional<std::string> host_version() override { return "Linux 6.1.0"; }
    std::optional<std::string> processor_identifier() override { return "CPU"; }
    std::optional<std::string> processor_count() override { return "8"; }
    std::optional<std::int64_t> utc_offset_ms() override { return 0; }
};

// Members are built in declaration order, and window_capture comes last on purpose. Its
// initializer calls make_window_capture, which takes the addresses of platform and clock, so those
// must already exist.
struct BusyRoot {
    fakes::TempDir dir;
    fakes::FakeClock clock;
    QuietHost host;
    fakes::FakeCapturePlatform platform;
    fakes::FakeRawInputBackend backend;
    fakes::FakeProcessLister processes;
    raw_input::RawInputStateRef raw_input;
    Guarded<window_capture::WindowCaptureState> window_capture { make_window_capture() };

    // raw_input is set here rather than in the member list because its environment must first
    // point at clock, backend and processes.
    BusyRoot()
    {
        raw_input::RawInputEnvironment env;
        env.clock = &clock;
        env.backend = &backend;
        env.processes = &processes;
        raw_input = raw_input::new_raw_input_state(dir / "raw-input" / "buffer.bin", env);
        const auto root = dir.path();
        write_file(root / "logs" / "native.log",
            log_of(kRotateBytes, "1700000000000 [window-capture] frame paced kind=Late elapsed_ms=17\n"));
        write_file(root / "logs" / "backend.log", log_of(kRotateBytes, "2023-11-14 23:13:00,000 INFO analysis step finished\n"));
        write_file(root / "logs" / "frontend.log", log_of(0x40000, "1700000000000 ui event\n"));
        // Each of the twelve ids gets a run folder with meta.json and one receipt, an analysis
        // with overview.json and an 8 KiB events.json, and a conversation title plus a 16 KiB
        // message log.
        for (int id = 1; id <= 12; ++id) {
            const auto run = root / "runs" / std::to_string(id);
            write_file(run / "meta.json", R"({"id": )" + std::to_string(id) + R"(, "scenario": "x", "video_state": "ready"})");
            write_file(run / "video-r.receipt.json", R"({"requestId": "r", "captureSessionId": "s", "file": {"bytes": 1}})");
            write_file(root / "analyses" / std::to_string(id) / "overview.json", R"({"status": "completed"})");
            write_file(root / "analyses" / std::to_string(id) / "events.json", log_of(8192, "{\"event\": \"step\"},\n"));
            write_file(root / "conversations" / (std::to_string(id) + ".meta.json"), R"({"title": "t"})");
            write_file(root / "conversations" / "--coach--" / ("c_" + std::to_string(id) + ".jsonl"),
                log_of(16384, "{\"message\": {\"stopReason\": \"end_turn\"}}\n"));
        }
    }

    // The result of new_window_capture_state is dereferenced directly, so the fixture relies on
    // creation succeeding with a size of 32 and these services. The env lookup answers nothing for
    // every variable.
    window_capture::WindowCaptureState make_window_capture()
    {
        window_capture::CaptureServices services;
        services.platform = &platform;
        services.clock = &clock;
        services.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        return *window_capture::new_window_capture_state(32, services);
    }

    DiagnosticsEnvironment environment() { return { "1.0.0", &host, &clock, nullptr }; }
    DiagnosticsSources sources()
    {
        DiagnosticsSources s;
        // The coordinator status is a default record and status_events returns 64
        // default-constructed events. The report therefore carries a fixed-size event list without
        // any running coordinator.
        s.coordinator_status = [] { return records::CaptureCoordinatorStatus {}; };
        s.data_root = dir.path();
        s.window_capture = &window_capture;
        s.raw_input = raw_input.get();
        s.status_events = [] { return std::vector<records::CaptureStatusEvent>(64); };
        return s;
    }
};

void BM_CollectBusyRoot(benchmark::State& state)
{
    BusyRoot root;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // environment() and sources() are rebuilt inside the timed loop, so their construction is
        // part of each measured collection.
        auto text = desktop_collect_capture_diagnostics(root.environment(), root.sources());
        // Only the last iteration's report size is kept, and it is reported as report_bytes.
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["report_bytes"] = double(bytes);
}
BENCHMARK(BM_CollectBusyRoot)->Unit(benchmark::kMillisecond);

void BM_RedactReport(benchmark::State& state)
{
    // Arg 0 times the pass over text with no secret in it. Arg 1 appends the registered
    // 64-character secret after the 128 KiB tail, so the difference between the two is the cost of
    // finding and replacing a match.
    const bool with_secret = state.range(0) != 0;
    const std::string secret(64, 'f');
    // Registration happens before the loop, and it is paired with reset_native_log_for_test once
    // the loop ends.
    register_log_secret(secret);
    // Each log line holds a literal backslash and n, as escaped text inside a JSON string would.
    // The object is left open so that the next line can add the secret field or just the closing
    // brace.
    std::string text = "{\"nativeLogTail\": \"" + log_of(0x20000, "1700000000000 [window-capture] line\\n") + "\"";
    text += with_secret ? ", \"t\": \"" + secret + "\"}" : "}";
    for (auto _ : state) {
        auto redacted = redact_report_text(text);
        benchmark::DoNotOptimize(redacted);
    }
    // The rate counts the whole input text once per iteration.
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
    reset_native_log_for_test();
}
BENCHMARK(BM_RedactReport)->Arg(0)->Arg(1);

} // namespace
BENCHMARK_MAIN();
