// The commands over a real coordinator (on fakes) with its raw-input and window-capture states.
#include "diagnostics/diagnostics.hpp"

#include "capture_coordinator/coordinator_fixture.hpp"
#include "diagnostics/test_files.hpp"
#include "lib/native_log.hpp"
#include "records/strict_json.hpp"

#include <gtest/gtest.h>

namespace mz::diagnostics {
namespace {

// Answers every host question with nothing, so the report built here does not depend on the
// machine's kernel, processors, GPUs or time zone.
class NoHost final : public HostFacts {
public:
    std::vector<std::string> gpu_names() override { return {}; }
    std::optional<std::string> host_version() override { return std::nullopt; }
    std::optional<std::string> processor_identifier() override { return std::nullopt; }
    std::optional<std::string> processor_count() override { return std::nullopt; }
    std::optional<std::int64_t> utc_offset_ms() override { return std::nullopt; }
};

// Drives a fake coordinator into Capturing, plants the control endpoint's secret in the native
// log, then checks that the collected text carries neither that secret nor the live session id
// anywhere, while the phase, data root, events and window-capture state still come through.
TEST(LiveStates, ARunningSessionIsReportedWithoutItsIdOrTheControlSecret)
{
    capture_coordinator::testing::CoordinatorFixture f;
    // The scene first: the monitor's own first tick, at switch-on, starts the session.
    f.game(true);
    ASSERT_TRUE(f.enable_and_wait_for(records::CapturePhase::Capturing));
    const auto live = f.status();
    ASSERT_EQ(live.phase, records::CapturePhase::Capturing);
    ASSERT_TRUE(live.capture_session_id);
    auto endpoint = capture_coordinator::capture_control_endpoint(*f.coordinator);
    ASSERT_TRUE(endpoint);
    // The line begins with a millisecond stamp like a real native log line; the secret after it
    // must come back replaced by [REDACTED] in nativeLogTail.
    testing::write_file(f.dir / "logs" / "native.log", "1700000000000 control secret " + endpoint->secret + "\n");

    NoHost host;
    DiagnosticsEnvironment env { "1.0.0", &host, &f.clock, nullptr };
    auto text = desktop_collect_capture_diagnostics(env, *f.coordinator, *f.raw, *f.capture);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->find(*live.capture_session_id), std::string::npos);
    EXPECT_EQ(text->find(endpoint->secret), std::string::npos);

    auto report = records::parse_json_value(*text);
    ASSERT_TRUE(report);
    const auto* coordinator = report->find("coordinator");
    EXPECT_EQ(*coordinator->find("phase")->as_string(), "capturing");
    // The key stays in the report with a null value rather than being left out.
    EXPECT_TRUE(coordinator->find("captureSessionId")->is_null());
    EXPECT_EQ(*report->find("captureDataRoot")->as_string(), f.dir.path().string());
    EXPECT_FALSE(report->find("events")->as_array()->empty());
    EXPECT_EQ(*report->find("nativeLogTail")->as_string(), "1700000000000 control secret [REDACTED]\n");
    EXPECT_TRUE(*report->find("windowCapture")->find("enabled")->as_bool());

    const auto target = f.dir / "report.json";
    // Export writes the report to the given path and answers with that same path.
    EXPECT_EQ(desktop_export_capture_diagnostics(target.string(), env, *f.coordinator, *f.raw, *f.capture), target.string());
    reset_native_log_for_test();
}

} // namespace
} // namespace mz::diagnostics
