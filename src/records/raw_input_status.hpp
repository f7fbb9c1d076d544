#pragma once
// Raw input's status record and the raw snapshot receipt.
#include "records/clock_anchor.hpp"
#include "records/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mz::records {

// 23 keys, streamed in this order (note: timebaseVersion before clockSource here).
struct RawInputStatus {
    bool supported = false;
    bool enabled = false;
    bool kovaak_process_present = false;
    bool capture_healthy = false;
    std::uint64_t buffered_points = 0;
    std::uint64_t dropped_points = 0;
    std::uint64_t expired_points = 0;
    std::optional<std::int64_t> last_snapshot_at_ms;
    std::uint64_t last_snapshot_points = 0;
    std::uint64_t snapshot_failures = 0;
    std::optional<std::string> snapshot_error_code;
    std::optional<std::int64_t> snapshot_error_at_ms;
    std::optional<std::string> snapshot_error;
    std::uint64_t gate_discarded_events = 0;
    std::optional<std::int64_t> gate_last_discard_ms;
    std::optional<std::int64_t> last_wm_input_seen_ms;
    std::optional<std::int64_t> last_probe_ok_at_ms;
    std::uint64_t probe_failures = 0;
    std::string timebase_version = kTimebaseVersion;
    std::string clock_source = kClockSourceQpc;
    std::int64_t clock_anchor_utc_ms = 0;
    u128 clock_anchor_monotonic_ns = 0;
    CaptureClockAnchor capture_clock; // "captureClock", written in the same layout as the status

    friend bool operator==(const RawInputStatus&, const RawInputStatus&) = default;
};

// Compact or pretty (by the writer's layout), keys in the order above.
void write_json(JsonWriter& writer, const RawInputStatus& status);

// Answer of desktop_raw_input_status: the compact form as the command's JSON text.
std::string respond_raw_input_status(RawInputStatus status);

inline constexpr const char* kRawSnapshotReceiptVersion = "raw_snapshot_receipt.v2";
inline constexpr const char* kRawSnapshotClockSource = "utc_epoch_ms+qpc_guard";

// Receipt of one raw-input snapshot file. Value form only (keys come out sorted).
struct RawSnapshotReceipt {
    std::string receipt_version = kRawSnapshotReceiptVersion;
    std::int64_t capture_session_start_epoch_ms = 0;
    std::int64_t covered_through_epoch_ms = 0;
    std::int64_t snapshot_at_epoch_ms = 0;
    std::uint64_t point_count = 0;
    std::uint64_t queue_dropped_points = 0;
    std::optional<std::int64_t> queue_drop_first_epoch_ms;
    std::optional<std::int64_t> queue_drop_last_epoch_ms;
    std::uint64_t ring_expired_points = 0;
    std::optional<std::int64_t> ring_expired_through_epoch_ms;
    std::string clock_source = kRawSnapshotClockSource;
    std::string timebase_version = kTimebaseVersion;

    friend bool operator==(const RawSnapshotReceipt&, const RawSnapshotReceipt&) = default;
};

// The object put under "snapshot" of flushRawSnapshotResult. Does not fail.
JsonValue to_json_value(const RawSnapshotReceipt& receipt);

} // namespace mz::records
