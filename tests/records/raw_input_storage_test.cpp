/*
 * Checks the JSON forms of RawInputStatus, RawSnapshotReceipt, StorageMigrationState and
 * StorageLocationError. Compact and pretty forms keep a fixed key order, with nested objects
 * indented in the same style. to_json_value sorts keys and fills the receipt's fixed version and
 * clock labels itself. parse_storage_migration_state must read back any form it writes and refuse
 * malformed values, while tolerating unknown keys and the two optional fields.
 */
#include "records/raw_input_status.hpp"
#include "records/storage_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace mz::records;

namespace {

// Only a few fields are set; the rest keep their defaults. The monotonic value of 2^64 + 1 is
// there to exercise 128-bit output.
RawInputStatus fresh_raw_input_status()
{
    RawInputStatus s;
    s.supported = true;
    s.buffered_points = 12;
    s.probe_failures = 1;
    s.last_probe_ok_at_ms = 1'765'700'000'001;
    s.clock_anchor_utc_ms = 1'765'700'000'000;
    s.clock_anchor_monotonic_ns = (u128(1) << 64) + 1;
    s.capture_clock = { 1'765'700'000'000, (u128(1) << 64) + 1, "utc_epoch_ms+qpc", "time_alignment.v2" };
    return s;
}

} // namespace

// The top-level timebaseVersion precedes clockSource, while the nested captureClock lists
// clockSource first.
TEST(RawInputStatus, CompactFormWrites23KeysWithTimebaseBeforeClockSource)
{
    std::string text = respond_raw_input_status(fresh_raw_input_status());
    EXPECT_EQ(text,
        "{\"supported\":true,\"enabled\":false,\"kovaakProcessPresent\":false,\"captureHealthy\":false,"
        "\"bufferedPoints\":12,\"droppedPoints\":0,\"expiredPoints\":0,\"lastSnapshotAtMs\":null,"
        "\"lastSnapshotPoints\":0,\"snapshotFailures\":0,\"snapshotErrorCode\":null,"
        "\"snapshotErrorAtMs\":null,\"snapshotError\":null,\"gateDiscardedEvents\":0,"
        "\"gateLastDiscardMs\":null,\"lastWmInputSeenMs\":null,\"lastProbeOkAtMs\":1765700000001,"
        "\"probeFailures\":1,\"timebaseVersion\":\"time_alignment.v2\",\"clockSource\":\"utc_epoch_ms+qpc\","
        "\"clockAnchorUtcMs\":1765700000000,\"clockAnchorMonotonicNs\":18446744073709551617,"
        "\"captureClock\":{\"utcEpochMs\":1765700000000,\"monotonicElapsedNs\":18446744073709551617,"
        "\"clockSource\":\"utc_epoch_ms+qpc\",\"timebaseVersion\":\"time_alignment.v2\"}}");
    // 23 top-level keys plus 4 inside captureClock gives 27 colons. Counting colons works only
    // because no string value here contains one.
    EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 23 + 4);
}

TEST(RawInputStatus, PrettyTwinNestsTheClockInTheSameStyle)
{
    RawInputStatus s = fresh_raw_input_status();
    // A negative time of -3 is written as given. The pretty form orders these fields code,
    // at-time, message.
    s.snapshot_error_code = "raw_snapshot_failed";
    s.snapshot_error = "disk full";
    s.snapshot_error_at_ms = -3;
    std::string pretty = to_pretty_json(s);
    // 21 characters covers the opening brace, newline, two-space indent and the full "supported":
    // true member.
    EXPECT_EQ(pretty.substr(0, 21), "{\n  \"supported\": true");
    EXPECT_NE(pretty.find("  \"snapshotErrorCode\": \"raw_snapshot_failed\",\n  \"snapshotErrorAtMs\": -3,\n"
                          "  \"snapshotError\": \"disk full\",\n"),
        std::string::npos);
    EXPECT_EQ(pretty.substr(pretty.find("  \"captureClock\"")),
        "  \"captureClock\": {\n"
        "    \"utcEpochMs\": 1765700000000,\n"
        "    \"monotonicElapsedNs\": 18446744073709551617,\n"
        "    \"clockSource\": \"utc_epoch_ms+qpc\",\n"
        "    \"timebaseVersion\": \"time_alignment.v2\"\n"
        "  }\n"
        "}");
}

TEST(RawSnapshotReceipt, ValueFormSortsKeysAndWritesAbsentDropsAsNull)
{
    // Queue drop fields are left unset, so the count is written as 0 and the first and last times
    // as null. clockSource, receiptVersion and timebaseVersion come from the type, not from this
    // test.
    RawSnapshotReceipt r;
    r.capture_session_start_epoch_ms = 100;
    r.covered_through_epoch_ms = 300;
    r.snapshot_at_epoch_ms = 301;
    r.point_count = 42;
    r.ring_expired_points = 7;
    r.ring_expired_through_epoch_ms = 150;
    EXPECT_EQ(to_json_value(r).dump(),
        "{\"captureSessionStartEpochMs\":100,\"clockSource\":\"utc_epoch_ms+qpc_guard\","
        "\"coveredThroughEpochMs\":300,\"pointCount\":42,\"queueDropFirstEpochMs\":null,"
        "\"queueDropLastEpochMs\":null,\"queueDroppedPoints\":0,\"receiptVersion\":\"raw_snapshot_receipt.v2\","
        "\"ringExpiredPoints\":7,\"ringExpiredThroughEpochMs\":150,\"snapshotAtEpochMs\":301,"
        "\"timebaseVersion\":\"time_alignment.v2\"}");
}

namespace {

StorageMigrationState partial_migration()
{
    return StorageMigrationState {
        .source_root = "/home/u/.local/share/com.mirelozandit.desktop",
        .target_root = "/mnt/data\\mz",
        .phase = "partial",
        .moved_entries = { "runs", "logs" },
        .pending_entries = { "sessions" },
        .superseded_files = {},
        .total_bytes = 1000,
        .copied_bytes = 600,
        .error = "locked_entries: sessions",
        .updated_at = "2026-12-14T09:00:00Z",
    };
}

constexpr const char* kPartialCompact =
    "{\"sourceRoot\":\"/home/u/.local/share/com.mirelozandit.desktop\",\"targetRoot\":\"/mnt/data\\\\mz\","
    "\"phase\":\"partial\",\"movedEntries\":[\"runs\",\"logs\"],\"pendingEntries\":[\"sessions\"],"
    "\"supersededFiles\":[],\"totalBytes\":1000,\"copiedBytes\":600,\"error\":\"locked_entries: sessions\","
    "\"updatedAt\":\"2026-12-14T09:00:00Z\"}";

} // namespace

TEST(StorageMigrationState, CompactPrettyAndStatusEntryForms)
{
    EXPECT_EQ(to_compact_json(partial_migration()), kPartialCompact);
    EXPECT_EQ(to_pretty_json(partial_migration()),
        "{\n"
        "  \"sourceRoot\": \"/home/u/.local/share/com.mirelozandit.desktop\",\n"
        "  \"targetRoot\": \"/mnt/data\\\\mz\",\n"
        "  \"phase\": \"partial\",\n"
        "  \"movedEntries\": [\n"
        "    \"runs\",\n"
        "    \"logs\"\n"
        "  ],\n"
        "  \"pendingEntries\": [\n"
        "    \"sessions\"\n"
        "  ],\n"
        "  \"supersededFiles\": [],\n"
        "  \"totalBytes\": 1000,\n"
        "  \"copiedBytes\": 600,\n"
        "  \"error\": \"locked_entries: sessions\",\n"
        "  \"updatedAt\": \"2026-12-14T09:00:00Z\"\n"
        "}");

    // The migration entry is written as a member of a larger object: null when absent, and the
    // full compact state under "migration" when present.
    auto status_with = [](const std::optional<StorageMigrationState>& state) {
        std::string out;
        JsonWriter w(out);
        w.begin_object();
        w.member_bool("restartRequired", false);
        write_storage_status_migration_entry(w, state);
        w.end_object();
        return out;
    };
    EXPECT_EQ(status_with(std::nullopt), "{\"restartRequired\":false,\"migration\":null}");
    EXPECT_EQ(status_with(partial_migration()), std::string("{\"restartRequired\":false,\"migration\":") + kPartialCompact + "}");
}

TEST(StorageMigrationState, StrictReadRoundTripsAndRefusesBadFiles)
{
    auto state = partial_migration();
    // Parsing the pretty form must give back a value equal to the original under ==.
    auto pretty = parse_storage_migration_state(to_pretty_json(state));
    ASSERT_TRUE(pretty.has_value()) << pretty.error();
    EXPECT_EQ(*pretty, state);

    // supersededFiles and error may be missing; error may be null.
    auto lean = parse_storage_migration_state("{\"sourceRoot\":\"a\",\"targetRoot\":\"b\",\"phase\":\"planned\",\"movedEntries\":[],\"pendingEntries\":[],"
                                              "\"totalBytes\":0,\"copiedBytes\":0,\"updatedAt\":\"t\",\"extra\":{\"x\":[1,2]}}");
    ASSERT_TRUE(lean.has_value()) << lean.error();
    EXPECT_TRUE(lean->superseded_files.empty());
    EXPECT_FALSE(lean->error.has_value());

    std::string good = kPartialCompact;
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Each variant breaks one rule: a negative or exponent byte count, null where a string or list
    // is required, a duplicate phase key, a missing sourceRoot, trailing text, empty input or a
    // top-level array.
    const std::string refused[] = {
        replace("\"totalBytes\":1000", "\"totalBytes\":-1"),
        replace("\"totalBytes\":1000", "\"totalBytes\":1e3"),
        replace("\"phase\":\"partial\"", "\"phase\":null"),
        replace("\"movedEntries\":[\"runs\",\"logs\"]", "\"movedEntries\":null"),
        replace("\"updatedAt\"", "\"phase\":\"done\",\"updatedAt\""),
        replace("\"sourceRoot\":\"/home/u/.local/share/com.mirelozandit.desktop\",", ""),
        good + "x",
        "",
        "[]",
    };
    for (const auto& text : refused)
        EXPECT_FALSE(parse_storage_migration_state(text).has_value()) << text;
}

TEST(StorageLocationError, OmitsAbsentByteCountsAndSortsKeys)
{
    // Absent byte counts are left out entirely rather than written as null, and the keys that
    // remain come out sorted.
    EXPECT_EQ(to_json_value(StorageLocationError { std::nullopt, std::nullopt, "storage_location.nested" }).dump(),
        "{\"code\":\"storage_location.nested\"}");
    EXPECT_EQ(to_json_value(StorageLocationError { 5'000'000'000, 1'000, "storage_location.insufficient_space" }).dump(),
        "{\"availableBytes\":1000,\"code\":\"storage_location.insufficient_space\",\"requiredBytes\":5000000000}");
}
