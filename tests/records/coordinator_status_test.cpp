/*
 * Checks serialisation of CaptureCoordinatorStatus and CaptureStatusEvent.
 * respond_coordinator_status, to_compact_json and to_pretty_json write keys in declaration order,
 * while to_json_value sorts them at every depth. Absent optionals appear as null, and a default
 * status reads as disabled throughout. clone_coordinator_status must yield a copy whose strings
 * stay fixed when the original is edited. The phase enum's snake_case JSON words and its log names
 * are listed case by case.
 */
#include "records/coordinator_status.hpp"

#include <gtest/gtest.h>

using namespace mz::records;

namespace {

// Every field is set, with windowHandle at UINT64_MAX to exercise the full unsigned range. One
// source has a reason and the other has none, so both null and string reasons appear.
CaptureCoordinatorStatus capturing_status()
{
    CaptureCoordinatorStatus s;
    s.enabled = true;
    s.phase = CapturePhase::Capturing;
    s.capture_session_id = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";
    s.kovaak_process_present = true;
    s.window_handle = 18446744073709551615ull;
    s.reason = std::nullopt;
    s.raw = { CaptureSourceState::Capturing, std::nullopt };
    s.video = { CaptureSourceState::Degraded, "capture_resized_following" };
    return s;
}

} // namespace

TEST(CoordinatorStatus, FileFormIsDeclarationOrder)
{
    EXPECT_EQ(respond_coordinator_status(capturing_status()),
        "{\"enabled\":true,\"phase\":\"capturing\","
        "\"captureSessionId\":\"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8\","
        "\"kovaakProcessPresent\":true,\"windowHandle\":18446744073709551615,\"reason\":null,"
        "\"raw\":{\"state\":\"capturing\",\"reason\":null},"
        "\"video\":{\"state\":\"degraded\",\"reason\":\"capture_resized_following\"}}");
    // Only phase and raw state are set; the expected text shows the defaults: enabled false, null
    // session and window, video disabled.
    CaptureCoordinatorStatus idle;
    idle.phase = CapturePhase::WaitingForKovaak;
    idle.raw.state = CaptureSourceState::Waiting;
    EXPECT_EQ(to_compact_json(idle),
        "{\"enabled\":false,\"phase\":\"waiting_for_kovaak\",\"captureSessionId\":null,"
        "\"kovaakProcessPresent\":false,\"windowHandle\":null,\"reason\":null,"
        "\"raw\":{\"state\":\"waiting\",\"reason\":null},"
        "\"video\":{\"state\":\"disabled\",\"reason\":null}}");
}

TEST(CoordinatorStatus, ValueFormSortsKeysAtEveryDepth)
{
    // Sorting applies inside raw and video too, so reason precedes state there.
    EXPECT_EQ(to_json_value(capturing_status()).dump(),
        "{\"captureSessionId\":\"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8\","
        "\"enabled\":true,\"kovaakProcessPresent\":true,\"phase\":\"capturing\","
        "\"raw\":{\"reason\":null,\"state\":\"capturing\"},\"reason\":null,"
        "\"video\":{\"reason\":\"capture_resized_following\",\"state\":\"degraded\"},"
        "\"windowHandle\":18446744073709551615}");
    CaptureCoordinatorStatus none;
    EXPECT_EQ(to_json_value(none).dump(),
        "{\"captureSessionId\":null,\"enabled\":false,\"kovaakProcessPresent\":false,\"phase\":\"disabled\","
        "\"raw\":{\"reason\":null,\"state\":\"disabled\"},\"reason\":null,"
        "\"video\":{\"reason\":null,\"state\":\"disabled\"},\"windowHandle\":null}");
}

// The original's optional strings are reassigned or cleared in place after cloning. Output from
// the clone must still equal the text written before, so the clone holds its own copies.
TEST(CoordinatorStatus, ACloneKeepsItsTextsWhenTheOriginalChanges)
{
    auto original = capturing_status();
    original.reason = "kovaak_window_not_found";
    original.raw.reason = "raw_input_unavailable";
    const auto written = respond_coordinator_status(original);
    auto clone = clone_coordinator_status(original);
    original.capture_session_id->assign(64, '0');
    original.reason->clear();
    original.raw.reason->clear();
    original.video.reason->assign("changed");
    original.phase = CapturePhase::Error;
    EXPECT_EQ(respond_coordinator_status(clone), written);
}

TEST(CoordinatorStatus, PrettyFormForTheDiagnosticsFile)
{
    EXPECT_EQ(to_pretty_json(capturing_status()),
        "{\n"
        "  \"enabled\": true,\n"
        "  \"phase\": \"capturing\",\n"
        "  \"captureSessionId\": \"5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8\",\n"
        "  \"kovaakProcessPresent\": true,\n"
        "  \"windowHandle\": 18446744073709551615,\n"
        "  \"reason\": null,\n"
        "  \"raw\": {\n"
        "    \"state\": \"capturing\",\n"
        "    \"reason\": null\n"
        "  },\n"
        "  \"video\": {\n"
        "    \"state\": \"degraded\",\n"
        "    \"reason\": \"capture_resized_following\"\n"
        "  }\n"
        "}");
}

TEST(CaptureStatusEvent, FileAndPrettyForms)
{
    // Aggregate order is timestamp, phase, reason, process-present flag, raw state, video state;
    // the JSON keys follow the same order.
    CaptureStatusEvent event { 1'765'700'000'000, CapturePhase::Finalizing, "kovaak_exited", false,
        CaptureSourceState::Finalizing, CaptureSourceState::Unavailable };
    EXPECT_EQ(to_compact_json(event),
        "{\"timestampUtcMs\":1765700000000,\"phase\":\"finalizing\","
        "\"reason\":\"kovaak_exited\",\"kovaakProcessPresent\":false,"
        "\"rawState\":\"finalizing\",\"videoState\":\"unavailable\"}");
    EXPECT_EQ(to_pretty_json(event),
        "{\n  \"timestampUtcMs\": 1765700000000,\n  \"phase\": \"finalizing\",\n"
        "  \"reason\": \"kovaak_exited\",\n  \"kovaakProcessPresent\": false,\n"
        "  \"rawState\": \"finalizing\",\n  \"videoState\": \"unavailable\"\n}");
}

TEST(CapturePhase, JsonWordsAndLogNames)
{
    // JSON uses snake_case words, while log names use the enumerator's own spelling.
    const std::tuple<CapturePhase, const char*, const char*> phases[] = {
        { CapturePhase::Disabled, "disabled", "Disabled" },
        { CapturePhase::WaitingForKovaak, "waiting_for_kovaak", "WaitingForKovaak" },
        { CapturePhase::Capturing, "capturing", "Capturing" },
        { CapturePhase::Finalizing, "finalizing", "Finalizing" },
        { CapturePhase::Degraded, "degraded", "Degraded" },
        { CapturePhase::Error, "error", "Error" },
    };
    for (auto [phase, json, log] : phases) {
        EXPECT_EQ(json_name(phase), json);
        EXPECT_EQ(log_name(phase), log);
    }
    EXPECT_EQ(json_name(CaptureSourceState::Unavailable), "unavailable");
    EXPECT_EQ(json_name(CaptureSourceState::Waiting), "waiting");
}
