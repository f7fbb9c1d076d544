/*
 * Checks the collectors that turn a data root into the report's recent-activity parts: run metas,
 * export receipts, analyses and sessions, coach conversations, diagnostics snapshot files and the
 * rounds index summary. Each test builds folders under a fresh temporary root with write_file and
 * set_modified_ms, calls one collector on that root, and compares either its compact JSON dump,
 * whose object keys come out sorted, or the fields of the structs it returns.
 */
#include "diagnostics/recent_activity.hpp"

#include "diagnostics/test_files.hpp"
#include "fakes/temp_dir.hpp"
#include "records/strict_json.hpp"

#include <gtest/gtest.h>

namespace mz::diagnostics {
namespace {

using records::JsonValue;
using testing::set_modified_ms;
using testing::write_file;

std::string dump(const std::vector<JsonValue>& values)
{
    return JsonValue::array(values).dump();
}

class RootFixture : public ::testing::Test {
protected:
    fakes::TempDir root;
    std::filesystem::path at(const std::string& relative) { return root / relative; }
};

TEST(PositiveIdFromName, ReadsPositiveDecimalNames)
{
    EXPECT_EQ(positive_id_from_name("12"), 12u);
    EXPECT_EQ(positive_id_from_name("007"), 7u);
    EXPECT_EQ(positive_id_from_name("+7"), 7u);
    // Surrounding spaces and tabs, leading zeros and a plus sign are accepted, and the largest
    // 64-bit unsigned value still fits; one more, zero, a minus sign, a fraction, an empty name or
    // a lone sign give no value.
    EXPECT_EQ(positive_id_from_name(" 7\t"), 7u);
    EXPECT_EQ(positive_id_from_name("18446744073709551615"), 18446744073709551615u);
    for (auto name : { "0", "abc", "-3", "18446744073709551616", "1.5", "", "+" })
        EXPECT_FALSE(positive_id_from_name(name)) << name;
}

TEST_F(RootFixture, RecentRunsTakeTheLargestIdsAndKeepOnlyTheKnownKeys)
{
    write_file(at("runs/3/meta.json"), R"({"id": 3})");
    write_file(at("runs/12/meta.json"),
        R"({"scenario": "1w4ts", "id": 12, "secret_notes": "x", "video_state": "ready",
            "stats_summary": {"summary": {"Game Version": "1.2", "Hash": "abc", "Score": 5}}})");
    write_file(at("runs/abc/meta.json"), R"({"id": "abc"})");
    write_file(at("runs/0/meta.json"), R"({"id": 0})");
    std::filesystem::create_directories(at("runs/007"));
    // Folders 7 and 007 both count as id 7, so two entries with id 7 appear; 0 and abc are not
    // ids.
    write_file(at("runs/7/meta.json"), R"({"id": 7, "stats_summary": {"other": {}}})");
    // Entries run from the largest id down and keep only id, scenario, video_state and the
    // summary's Game Version and Hash, renamed stats_game_version and stats_hash; secret_notes and
    // Score are dropped.
    EXPECT_EQ(dump(collect_recent_runs(root.path())),
        R"([{"id":12,"scenario":"1w4ts","stats_game_version":"1.2","stats_hash":"abc","video_state":"ready"},{"id":7},{"id":7},{"id":3}])");
}

TEST_F(RootFixture, RecentRunsUseTenPlacesWhateverHappensToThem)
{
    for (int id = 1; id <= 15; ++id)
        write_file(at("runs/" + std::to_string(id) + "/meta.json"), R"({"id": )" + std::to_string(id) + "}");
    std::filesystem::remove(at("runs/14/meta.json"));
    write_file(at("runs/13/meta.json"), "[1, 2]");
    write_file(at("runs/12/meta.json"), "{}");
    write_file(at("runs/11/meta.json"), "{not json");
    const auto runs = collect_recent_runs(root.path());
    // Ids 15 to 6 take the ten places first; 14 with no meta, 13 with an array and 11 with broken
    // JSON are left out without ids 5 and below filling in, while 12's empty object stays as an
    // empty entry.
    EXPECT_EQ(dump(runs), R"([{"id":15},{},{"id":10},{"id":9},{"id":8},{"id":7},{"id":6}])");
    EXPECT_TRUE(collect_recent_runs(root / "missing").empty());
}

TEST_F(RootFixture, ExportReceiptsAreTheTenNewestWithoutTheSessionId)
{
    // Twelve receipts across three run folders, one of them not numbered.
    const char* folders[] = { "1", "2", "scratch" };
    // Receipt i goes to folder i mod 3 with a modification time i seconds after the base, so r11
    // is newest and r2 the tenth newest.
    for (int i = 0; i < 12; ++i) {
        const auto folder = std::string("runs/") + folders[i % 3] + "/";
        const auto name = "video-r" + std::to_string(i);
        write_file(at(folder + name + ".receipt.json"),
            R"({"requestId": "r)" + std::to_string(i) + R"(", "captureSessionId": "feed", "schemaVersion": "capture_receipt.v1"})");
        set_modified_ms(at(folder + name + ".receipt.json"), 1'700'000'000'000 + i * 1000);
    }
    // The scratch folder is not numbered yet is still searched; r11's receipt lies there, so this
    // 5-byte mp4 beside it gives mp4Exists true and mp4Bytes 5.
    write_file(at("runs/scratch/video-r11.mp4"), "12345");
    write_file(at("runs/1/other.receipt.json"), R"({"requestId": "ignored"})");
    // Newest of all by time, yet it is not among the ten reported.
    set_modified_ms(at("runs/1/other.receipt.json"), 1'800'000'000'000);

    const auto receipts = collect_export_receipts(root.path());
    ASSERT_EQ(receipts.size(), 10u);
    EXPECT_EQ(receipts[0].dump(), R"({"mp4Bytes":5,"mp4Exists":true,"requestId":"r11","schemaVersion":"capture_receipt.v1"})");
    EXPECT_EQ(receipts[1].dump(), R"({"mp4Exists":false,"requestId":"r10","schemaVersion":"capture_receipt.v1"})");
    EXPECT_EQ(*receipts[9].find("requestId")->as_string(), "r2");
    for (const auto& receipt : receipts)
        EXPECT_FALSE(receipt.find("captureSessionId"));
}

TEST_F(RootFixture, AReceiptThatIsNotAnObjectIsLeftOutWithoutReplacement)
{
    write_file(at("runs/1/video-a.receipt.json"), "[]");
    write_file(at("runs/1/video-b.receipt.json"), R"({"requestId": "b"})");
    // The array receipt is dropped and the object one is still reported, with mp4Exists false as
    // no mp4 lies beside it.
    EXPECT_EQ(dump(collect_export_receipts(root.path())), R"([{"mp4Exists":false,"requestId":"b"}])");
}

TEST_F(RootFixture, RecentAnalysesMergeAnalysesAndSessions)
{
    std::filesystem::create_directories(at("analyses/5"));
    write_file(at("analyses/9/overview.json"),
        R"({"status": "completed", "completed_at": "2024-03-01T10:00:00Z", "error": null, "last_error": "timeout",
            "errors": 3, "Error": "upper", "video_error": "codec"})");
    write_file(at("analyses/9/events.json"), "[1]");
    write_file(at("sessions/9/video.mp4"), "v");
    write_file(at("sessions/12/trace.bin"), "t");
    write_file(at("sessions/12/clip.mp4"), "c");
    set_modified_ms(at("analyses/9/overview.json"), 1'700'000'000'000);
    set_modified_ms(at("analyses/9/events.json"), 1'700'000'001'000);
    set_modified_ms(at("sessions/9/video.mp4"), 1'700'000'002'500);

    const auto list = collect_recent_analyses(root.path(), 1'700'000'010'000);
    // Ids come from both analyses and sessions and are listed largest first: 12 only in sessions,
    // 9 in both, 5 an empty analyses folder.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, 12u);
    EXPECT_EQ(list[0].files, (std::vector<std::string> { "clip.mp4", "trace.bin" }));
    EXPECT_FALSE(list[0].overview_status);
    EXPECT_FALSE(list[0].events_tail);
    EXPECT_TRUE(list[0].error_fields.empty());

    EXPECT_EQ(list[1].id, 9u);
    EXPECT_EQ(list[1].overview_status, "completed");
    EXPECT_EQ(list[1].completed_at, "2024-03-01T10:00:00Z");
    // Of the five error-like keys in the overview, only last_error and video_error are kept.
    EXPECT_EQ(list[1].error_fields, (std::map<std::string, std::string> { { "last_error", "timeout" }, { "video_error", "codec" } }));
    // Files under analyses carry an analyses/ prefix, session files keep their bare names, and the
    // list is sorted.
    EXPECT_EQ(list[1].files, (std::vector<std::string> { "analyses/events.json", "analyses/overview.json", "video.mp4" }));
    // video.mp4 at 1700000002500 is the newest file, 7500 ms before the 1700000010000 passed as
    // now.
    EXPECT_EQ(list[1].newest_file_age_seconds, 7); // 7.5 s truncated
    EXPECT_EQ(list[1].events_tail, "[1]");

    EXPECT_EQ(list[2].id, 5u);
    EXPECT_TRUE(list[2].files.empty());
    EXPECT_FALSE(list[2].newest_file_age_seconds);
}

TEST_F(RootFixture, RecentCoachTurnsTakeTheThreeLargestParsableMetas)
{
    for (int id : { 2, 10, 7, 11 })
        write_file(at("conversations/" + std::to_string(id) + ".meta.json"),
            R"({"title": "talk )" + std::to_string(id) + R"(", "updated_at": "2024-03-01"})");
    write_file(at("conversations/12.meta.json"), "{broken");
    write_file(at("conversations/notes.meta.json"), "{}");
    write_file(at("conversations/--coach--/a_10.jsonl"),
        "{\"message\":{\"stopReason\":\"end_turn\"}}\n{\"message\":{\"errorMessage\":\"overloaded\"}}\n{\"message\":{\"stopRea");
    // b_110.jsonl is not taken for conversation 11 or 10, so 11 gets no tail and no stop reason.
    write_file(at("conversations/--coach--/b_110.jsonl"), "{\"message\":{\"stopReason\":\"wrong\"}}\n");

    const auto turns = collect_recent_coach_turns(root.path());
    // 12's broken meta and the non-numeric notes meta are skipped, and the next largest, 7, takes
    // the third place.
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].conversation_id, 11u);
    EXPECT_FALSE(turns[0].jsonl_tail);
    EXPECT_FALSE(turns[0].last_stop_reason);
    EXPECT_EQ(turns[1].conversation_id, 10u);
    EXPECT_EQ(turns[1].title, "talk 10");
    EXPECT_EQ(turns[1].updated_at, "2024-03-01");
    // a_10.jsonl gives conversation 10 its tail; the truncated last line is passed over, so
    // end_turn and overloaded come from the two whole lines.
    EXPECT_EQ(turns[1].last_stop_reason, "end_turn");
    EXPECT_EQ(turns[1].last_error_message, "overloaded");
    EXPECT_EQ(turns[2].conversation_id, 7u);
}

TEST(LastJsonlMessage, FindsTheNewestLineCarryingTheKey)
{
    const std::string text = "{\"message\":{\"stopReason\":\"end_turn\"}}\r\n"
                             "{\"message\":{\"stopReason\":5}}\n"
                             "\n"
                             "{\"message\":\"plain\"}\n"
                             "{\"other\":{\"stopReason\":\"x\"}}";
    // The newer lines carry stopReason only as a number, not inside message, or not at all, so the
    // answer comes from the first line despite its CRLF ending.
    EXPECT_EQ(last_jsonl_message(text, "stopReason"), "end_turn");
    EXPECT_FALSE(last_jsonl_message(text, "errorMessage"));
}

TEST_F(RootFixture, SnapshotFilesAreQuotedWholeWithSortedKeys)
{
    write_file(at("diagnostics/kovaak-watcher.json"), R"({"z": 1, "a": {"y": 2.5, "b": [true, null]}})");
    write_file(at("diagnostics/telemetry-capture.json"), "[3, 4]");
    write_file(at("diagnostics/external-telemetry-watcher.json"), "not json");
    // The file is parsed and dumped again, so keys are sorted at every depth and spacing is gone.
    EXPECT_EQ(read_diagnostics_snapshot_file(root.path(), "kovaak-watcher.json").dump(), R"({"a":{"b":[true,null],"y":2.5},"z":1})");
    EXPECT_EQ(read_diagnostics_snapshot_file(root.path(), "telemetry-capture.json").dump(), "[3,4]");
    EXPECT_TRUE(read_diagnostics_snapshot_file(root.path(), "external-telemetry-watcher.json").is_null());
    EXPECT_TRUE(read_diagnostics_snapshot_file(root.path(), "missing.json").is_null());
}

TEST_F(RootFixture, RoundsIndexSummaryKeepsKnownKeysAndCountsDiscardGroups)
{
    const auto index = at("external-capture/cleaned/rounds_index.json");
    struct Case {
        const char* content;
        const char* summary; // "null" for none
    };
    // No summary unless sources holds at least one object; non-objects in sources, rounds and a
    // numeric discarded are left out.
    const Case cases[] = {
        { R"({"sources": []})", "null" },
        { R"({"sources": [1, "x"]})", "null" },
        { R"({"other": []})", "null" },
        { R"([1])", "null" },
        { R"({"sources": [{}]})", R"({"sources":[{}]})" },
        { R"({"sources": [{"source": "kovaak", "n_rounds": 3, "rounds": [1, 2], "discarded": 4}]})",
            R"({"sources":[{"n_rounds":3,"source":"kovaak"}]})" },
        { R"({"sources": [7, {"t_min": 0.5, "discarded": {"noise_segments": 4, "short_segments": {"a": 1, "b": 2, "c": 3},
              "mystery": {"x": 1}, "unknown_number": 9, "malformed_records": [1]}}]})",
            R"({"sources":[{"discarded":{"malformed_records":[1],"mystery":{"tracks":1},"noise_segments":4,"short_segments":{"tracks":3}},"t_min":0.5}]})" },
    };
    // Inside discarded, each nested object becomes a tracks count of its keys, so short_segments
    // with three keys gives 3, while of the plain values noise_segments and malformed_records are
    // kept and unknown_number dropped.
    for (const auto& c : cases) {
        write_file(index, c.content);
        EXPECT_EQ(summarize_rounds_index(root.path()).dump(), c.summary) << c.content;
    }
}

} // namespace
} // namespace mz::diagnostics
