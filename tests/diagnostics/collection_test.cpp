// The report collected over a fixture data root, and the two commands around it.
#include "diagnostics/diagnostics.hpp"

#include "diagnostics/test_files.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/faulty_file_ops.hpp"
#include "fakes/processes_fake.hpp"
#include "fakes/raw_input_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/capture_fake.hpp"
#include "lib/native_log.hpp"
#include "raw_input/raw_input.hpp"
#include "records/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mz::diagnostics {
namespace {

using records::JsonValue;
using testing::set_modified_ms;
using testing::write_file;

// The fake clock's "now". Fixture files are stamped 40 s before it.
constexpr std::int64_t kNowMs = 1'700'000'100'000;
// Registered as a log secret in one test; it must not appear anywhere in the report.
constexpr std::string_view kPlantedSecret = "5f1966caaafe4486a97c5146bf875b195180ab8352d9d47740224105c96e3e4b";
// Set on the coordinator status; the collected report must drop it.
constexpr std::string_view kSessionId = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

std::filesystem::path source_dir()
{
    // MZ_SOURCE_DIR points to the source tree that holds the fixtures. Without it, paths resolve
    // from the current directory.
    const char* dir = std::getenv("MZ_SOURCE_DIR");
    return std::filesystem::path(dir ? dir : ".") / "tests" / "diagnostics";
}

std::string read_text(const std::filesystem::path& path)
{
    // Read in binary mode so that the bytes compared with the golden file are the exact bytes on
    // disk.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Drops white space outside strings: the pretty text then reads as the compact one.
std::string without_layout(std::string_view pretty)
{
    // Only spaces and newlines outside strings are dropped; tabs and every character inside a
    // string are kept.
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        const char c = pretty[i];
        if (in_string) {
            out += c;
            // The character after a backslash is copied without a check, so an escaped quote does
            // not end the string.
            if (c == '\\')
                out += pretty[++i];
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n') {
            out += c;
        }
    }
    return out;
}

// Every method bumps `calls` through the comma operator before returning, so tests can prove that
// no host fact was read.
class ScriptedHost final : public HostFacts {
public:
    // An ordinary driver name; one test swaps it for a name that makes the driver suspect.
    std::vector<std::string> gpus { "i915 (renderD128)" };
    int calls = 0;
    std::vector<std::string> gpu_names() override { return ++calls, gpus; }
    std::optional<std::string> host_version() override { return ++calls, "Linux 6.1.0-test-amd64"; }
    std::optional<std::string> processor_identifier() override { return ++calls, "Test CPU @ 3.00GHz"; }
    std::optional<std::string> processor_count() override { return ++calls, "16"; }
    std::optional<std::int64_t> utc_offset_ms() override { return ++calls, 3'600'000; }
};

class CollectionFixture : public ::testing::Test {
protected:
    fakes::TempDir dir;
    std::filesystem::path root = dir / "data root";
    fakes::FakeClock clock;
    ScriptedHost host;
    fakes::FakeCapturePlatform platform;
    fakes::FakeRawInputBackend backend;
    fakes::FakeProcessLister processes;
    raw_input::RawInputStateRef raw_input;
    // Built in its member initializer from platform and clock. Those members are declared above,
    // so they are already constructed when this runs.
    Guarded<window_capture::WindowCaptureState> window_capture { make_window_capture() };
    records::CaptureCoordinatorStatus coordinator;
    std::vector<records::CaptureStatusEvent> events;
    // Filled by the source lambdas in sources(), one name per read.
    std::vector<std::string> order; // which source was read when

    CollectionFixture()
    {
        // The clock is set before the raw-input state is built, so that state sees kNowMs from the
        // start.
        clock.set_utc_ms(kNowMs);
        raw_input::RawInputEnvironment env;
        env.clock = &clock;
        env.backend = &backend;
        env.processes = &processes;
        raw_input = raw_input::new_raw_input_state(root / "raw-input" / "buffer.bin", env);

        std::filesystem::copy(source_dir() / "data_root", root, std::filesystem::copy_options::recursive);
        // Every copied entry gets the same fixed time, so the golden report does not depend on
        // when the tree was copied.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            set_modified_ms(entry.path(), 1'700'000'060'000);
        // One receipt is given a time 10 s later than every other file.
        set_modified_ms(root / "runs" / "notes" / "video-req-b.receipt.json", 1'700'000'070'000);

        // A capturing coordinator with a session id. The report must keep the phase but not the
        // id.
        coordinator.enabled = true;
        coordinator.phase = records::CapturePhase::Capturing;
        coordinator.capture_session_id = std::string(kSessionId);
        coordinator.kovaak_process_present = true;
        coordinator.window_handle = 0x4200007;
        coordinator.raw.state = records::CaptureSourceState::Capturing;
        coordinator.video.state = records::CaptureSourceState::Capturing;
        // Two status events, waiting and then capturing, 10 s apart.
        events.push_back({ 1'700'000'000'000, records::CapturePhase::WaitingForKovaak, "kovaak_not_running", false,
            records::CaptureSourceState::Waiting, records::CaptureSourceState::Waiting });
        events.push_back({ 1'700'000'010'000, records::CapturePhase::Capturing, std::nullopt, true,
            records::CaptureSourceState::Capturing, records::CaptureSourceState::Capturing });
    }

    window_capture::WindowCaptureState make_window_capture()
    {
        window_capture::CaptureServices services;
        services.platform = &platform;
        services.clock = &clock;
        services.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        return *window_capture::new_window_capture_state(32, services);
    }

    // Stores a failed start record under the window-capture lock and its diagnostics lock. Without
    // this call dxgiAdapters stays empty, as the driver test checks.
    void record_failed_start(std::vector<records::AdapterAttempt> attempts)
    {
        window_capture::CaptureStartDiagnostics record;
        record.last_start_error = "no usable adapter";
        record.adapter_attempts = std::move(attempts);
        record.adapter_identities = { { "llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt, 0x10005, std::nullopt, true } };
        record.retry_mode = "wide";
        record.at_utc_ms = 1'700'000'020'000;
        auto locked = window_capture.lock();
        (*locked)->start_diagnostics->lock().value()->record = std::move(record);
    }

    // file_ops stays null here; one test swaps in a faulty fake.
    DiagnosticsEnvironment environment() { return { "1.4.0-beta.1+build.7", &host, &clock, nullptr }; }

    DiagnosticsSources sources()
    {
        DiagnosticsSources s;
        // Each source appends its name to `order` before returning its value, which records the
        // order in which the collector reads them.
        s.coordinator_status = [this] { return order.push_back("coordinator"), coordinator; };
        s.data_root = root;
        s.window_capture = &window_capture;
        s.raw_input = raw_input.get();
        s.status_events = [this] { return order.push_back("events"), events; };
        return s;
    }

    // On failure the test is marked failed and a default report is returned, so later checks still
    // run.
    CaptureDiagnosticsReport collect()
    {
        auto report = collect_diagnostics_snapshot(environment(), sources());
        EXPECT_TRUE(report) << report.error();
        return report.value_or(CaptureDiagnosticsReport {});
    }

    // Goes through the compact text command and parses its output. A failure parses the text
    // "null".
    JsonValue collect_parsed()
    {
        auto text = desktop_collect_capture_diagnostics(environment(), sources());
        EXPECT_TRUE(text) << text.error();
        auto parsed = records::parse_json_value(text.value_or("null"));
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed.value_or(JsonValue());
    }

    // Tests register log secrets and the native log, so the log is reset after each test.
    void TearDown() override { reset_native_log_for_test(); }
};

TEST_F(CollectionFixture, ExportedReportMatchesTheGoldenFileAndTheCompactText)
{
    record_failed_start({ { "llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt, "skip", "software/no-driver adapter" } });
    const auto target = dir / "report.json";
    auto written = desktop_export_capture_diagnostics(target.string(), environment(), sources());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, target.string());

    auto file = read_text(target);
    auto golden = read_text(source_dir() / "expected_report.json");
    // The golden file holds @ROOT@ wherever the data root appears, because the temporary root
    // changes on every run.
    for (auto pos = golden.find("@ROOT@"); pos != std::string::npos; pos = golden.find("@ROOT@"))
        golden.replace(pos, 6, root.string());
    EXPECT_EQ(file, golden);
    // On a mismatch the actual report is saved next to the temporary directory for inspection.
    if (file != golden)
        write_file(dir.path().parent_path() / "diagnostics_actual_report.json", file);

    auto compact = desktop_collect_capture_diagnostics(environment(), sources());
    ASSERT_TRUE(compact);
    // The compact text is a single line and equals the exported file with its layout removed.
    EXPECT_EQ(compact->find('\n'), std::string::npos);
    EXPECT_EQ(*compact, without_layout(file));
}

TEST_F(CollectionFixture, TheCoordinatorIsReadFirstWithoutItsSessionIdAndTheEventRingLast)
{
    auto report = collect();
    // The coordinator is read before the events, and each is read exactly once.
    EXPECT_EQ(order, (std::vector<std::string> { "coordinator", "events" }));
    EXPECT_FALSE(report.coordinator.capture_session_id);
    EXPECT_EQ(report.coordinator.phase, records::CapturePhase::Capturing);
}

TEST_F(CollectionFixture, ABrokenWindowCaptureLockAnswersUnavailableAndReadsNothingElse)
{
    // With the lock poisoned, both commands return the same error before any host fact is read or
    // any file is written.
    window_capture.poison_for_test();
    const auto target = dir / "never.json";
    for (auto answer : { desktop_collect_capture_diagnostics(environment(), sources()),
             desktop_export_capture_diagnostics(target.string(), environment(), sources()) })
        EXPECT_EQ(answer, std::unexpected(std::string("window capture state is unavailable")));
    EXPECT_EQ(host.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(CollectionFixture, APoisonedRawInputLockGivesAFallbackStatus)
{
    // A poisoned raw-input lock does not fail the collection; it yields a disabled, unhealthy
    // status carrying this error text.
    raw_input::poison_raw_input_state_for_test(*raw_input);
    auto report = collect();
    EXPECT_FALSE(report.raw_input.enabled);
    EXPECT_FALSE(report.raw_input.capture_healthy);
    EXPECT_EQ(report.raw_input.snapshot_error, "raw input state poisoned");
}

TEST_F(CollectionFixture, TheHostsBasicDisplayAdapterMakesTheDriverSuspect)
{
    EXPECT_FALSE(collect().window_capture.gpu_driver_suspect);
    host.gpus = { "Microsoft Basic Display Adapter" };
    auto report = collect();
    EXPECT_TRUE(report.window_capture.gpu_driver_suspect);
    // With no failed start recorded, dxgiAdapters stays empty even though the driver is suspect.
    EXPECT_FALSE(report.dxgi_adapters); // no failed start recorded
}

TEST_F(CollectionFixture, SecretsNeverLeaveInTheReport)
{
    // Once registered, this value is replaced by [REDACTED] wherever it appears.
    register_log_secret(std::string(kPlantedSecret));
    // A token value next to characters the writer escapes must not break the JSON around it.
    write_file(root / "logs" / "frontend.log",
        "open mirelozandit://x?desktop_token=f00d\"quoted\"\tand " + std::string(kPlantedSecret) + "\n");
    write_file(root / "diagnostics" / "kovaak-watcher.json", R"({"url": "http://127.0.0.1:9/?desktop_token=cafe"})");
    auto text = desktop_collect_capture_diagnostics(environment(), sources());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(kPlantedSecret), std::string::npos);
    EXPECT_EQ(text->find("abc123def"), std::string::npos);
    EXPECT_EQ(text->find("f00d"), std::string::npos);
    EXPECT_EQ(text->find("cafe"), std::string::npos);
    auto parsed = records::parse_json_value(*text);
    ASSERT_TRUE(parsed) << parsed.error();
    // The fixture's native log has its token value replaced.
    EXPECT_NE(parsed->find("nativeLogTail")->as_string()->find("token=[REDACTED]"), std::string::npos);
    // Only the value up to the quote is replaced; the quotes and the tab after it are kept and
    // escaped correctly in the JSON.
    EXPECT_EQ(*parsed->find("frontendLogTail")->as_string(),
        "open mirelozandit://x?desktop_token=[REDACTED]\"quoted\"\tand [REDACTED]\n");

    const auto target = dir / "report.json";
    ASSERT_TRUE(desktop_export_capture_diagnostics(target.string(), environment(), sources()));
    // The exported file is redacted as well, not only the returned text.
    EXPECT_EQ(read_text(target).find(kPlantedSecret), std::string::npos);
}

TEST_F(CollectionFixture, TailsStayWithinTheirLimits)
{
    std::string big;
    // Over 200,000 bytes, larger than every limit checked below.
    while (big.size() < 200'000)
        big += "1700000000000 [window-capture] a line of native log text\n";
    // The "partial " prefix leaves the first line incomplete. The native tail must still start at
    // a whole line.
    write_file(root / "logs" / "native.log", "partial " + big);
    write_file(root / "external-capture" / "sessions" / "s1" / "finalize.log", big);
    write_file(root / "logs" / "backend.log.1", big);
    auto report = collect();
    ASSERT_TRUE(report.native_log_tail && report.finalize_log_tail && report.backend_log_rotated_tail);
    // The limits are 128 KiB for the native log, 16 KiB for the finalize log and 64 KiB for the
    // rotated backend log.
    EXPECT_LE(report.native_log_tail->size(), 131072u);
    EXPECT_LE(report.finalize_log_tail->size(), 16384u);
    EXPECT_LE(report.backend_log_rotated_tail->size(), 65536u);
    EXPECT_TRUE(report.native_log_tail->starts_with("1700000000000 [window-capture]"));
    // 100 s is kNowMs minus 1'700'000'000'000 ms, that is 100'000 ms.
    EXPECT_EQ(report.log_health.native_log_age_seconds, 100);
}

TEST_F(CollectionFixture, AnEmptyDataRootGivesACompleteReportOfNullsAndEmptyLists)
{
    // Even with no data root at all, every report key is still present.
    std::filesystem::remove_all(root);
    auto report = collect_parsed();
    for (auto key : { "nativeLogTail", "backendLogTail", "coachErrorLogTail", "backendLogRotatedTail", "watcherSnapshot",
             "telemetryCaptureSnapshot", "externalTelemetrySnapshot", "finalizeLogTail", "frontendLogTail", "dxgiAdapters",
             "externalRoundsIndexSummary" })
        EXPECT_TRUE(report.find(key)->is_null()) << key;
    for (auto key : { "recentRuns", "exportReceipts", "recentAnalyses", "recentCoachTurns" })
        EXPECT_TRUE(report.find(key)->as_array()->empty()) << key;
    // Both ages are null when neither log exists.
    EXPECT_EQ(report.find("logHealth")->dump(), R"({"backendLogAgeSeconds":null,"nativeLogAgeSeconds":null})");
    EXPECT_EQ(*report.find("captureDataRoot")->as_string(), root.string());
    EXPECT_FALSE(std::filesystem::exists(root)); // nothing was created
}

TEST_F(CollectionFixture, ExportPathsMustBeAbsoluteAndAreTakenExactly)
{
    // Relative paths, empty or blank text, a drive-letter path and a tilde path are all rejected.
    for (auto path : { "report.json", "diag/report.json", "./report.json", "", "   ", "C:\\report.json", "~/report.json" }) {
        EXPECT_EQ(desktop_export_capture_diagnostics(path, environment(), sources()), std::unexpected(std::string("diag.path_not_absolute")))
            << path;
    }
    const auto target = dir / "report.json";
    // A leading space makes the path relative, so input is not trimmed before the check.
    EXPECT_EQ(desktop_export_capture_diagnostics("  " + target.string(), environment(), sources()),
        std::unexpected(std::string("diag.path_not_absolute")));
    // Rejection happens before any source is read.
    EXPECT_TRUE(order.empty()); // nothing was collected
    EXPECT_EQ(host.calls, 0);

    // A file chosen with a trailing blank (or a no-break or ideographic space) is written under that
    // name; the user's file of the name without it stays as it was.
    write_file(target, "the user's own report");
    // Each chosen name must come back unchanged and must hold valid JSON.
    for (const std::string tail : { " ", "\t", "\xC2\xA0", "\xE3\x80\x80" }) {
        const std::string chosen = target.string() + tail;
        EXPECT_EQ(desktop_export_capture_diagnostics(chosen, environment(), sources()), chosen);
        EXPECT_TRUE(records::parse_json_value(read_text(chosen)));
    }
    EXPECT_EQ(read_text(target), "the user's own report");
}

TEST_F(CollectionFixture, AFailedWriteCreatesNothingAndLeavesAnExistingFileWhole)
{
    const auto missing = dir / "no such folder" / "report.json";
    EXPECT_EQ(desktop_export_capture_diagnostics(missing.string(), environment(), sources()),
        std::unexpected(std::string("diag.write_failed")));
    // A missing parent folder fails the export without creating that folder.
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
    // A directory as the target also fails.
    EXPECT_EQ(desktop_export_capture_diagnostics(dir.path().string(), environment(), sources()),
        std::unexpected(std::string("diag.write_failed")));

    const auto target = dir / "existing.json";
    write_file(target, "previous report");
    fakes::FaultyFileOps ops;
    // The export's first rename fails with EXDEV, so the failure comes after the report was
    // written elsewhere.
    ops.fail_at(fakes::FileStep::Rename, 1, EXDEV);
    auto env = environment();
    env.file_ops = &ops;
    EXPECT_EQ(desktop_export_capture_diagnostics(target.string(), env, sources()), std::unexpected(std::string("diag.write_failed")));
    EXPECT_EQ(read_text(target), "previous report");
    // A temporary file left behind by the failed rename would make this count three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2); // root and the file: no leftovers

    // Without the faulty ops the same target is replaced with a valid report.
    ASSERT_TRUE(desktop_export_capture_diagnostics(target.string(), environment(), sources()));
    EXPECT_TRUE(records::parse_json_value(read_text(target)));
}

} // namespace
} // namespace mz::diagnostics
