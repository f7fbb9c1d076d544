#pragma once
// The snapshot worker (thread "mirelo-zandit-raw-input-snapshot"): the last ten minutes of points in
// a ring, written to `buffer.bin` on request, 30 s after new points, when points age out, when the game
// exits and when raw input stops.
//
// RawSnapshotWorker is the worker's logic, driven one message (or empty wait) at a time, so tests can
// run it on a fake clock; raw_snapshot_worker is the thread body that drives it from the point queue.
// Owned by one thread; never takes the state lock.
#include "lib/channel.hpp"
#include "platform/fs/file_ops.hpp"
#include "raw_input/raw_point.hpp"
#include "raw_input/snapshot_file.hpp"
#include "raw_input/telemetry.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>

namespace mz::raw_input {

struct PushResult {
    enum class Kind { Stored, Refused, StoredEvicted };
    Kind kind = Kind::Stored;
    std::int64_t evicted_timestamp_ms = 0;
};

// Appends a point, keeping the ring ordered, within retention of the new point and at most
// kMaxPoints long.
PushResult push_raw_point(std::deque<RawPoint>& ring, const RawPoint& point);

class RawSnapshotWorker {
public:
    RawSnapshotWorker(std::filesystem::path path, TelemetryRef telemetry, platform::FileOps& ops = platform::system_file_ops());

    // What start-up found: whether a write is due (a file was set aside), a version-1 file is to be
    // rewritten, or points aged out while raw input was off.
    struct LoadPlan {
        bool write_due = false;
        bool rewrite_v1 = false;
        bool expired = false;
    };

    // Start-up: recover() then finish_load(). False when the worker must end at once (the rewrite of
    // a version-1 file failed).
    bool load() { return finish_load(recover()); }
    // Loads the previous file into the ring, setting aside a bad or stale one.
    LoadPlan recover();
    // Writes when the plan says so.
    bool finish_load(const LoadPlan& plan);

    // How long to wait for the next message: up to 1 s, less when the write deadline is nearer.
    std::chrono::milliseconds next_wait() const;

    // Handles one receive result. False once the queue is closed and drained (after the last write).
    bool handle(Received<RawInputMessage> received);

    const std::deque<RawPoint>& ring() const { return m_ring; }
    bool dirty() const { return m_dirty; }
    std::optional<std::uint64_t> deadline_ns() const { return m_deadline_ns; }

private:
    std::int64_t clock_cutoff() const;
    // Removes points older than the cut-off; returns how many.
    std::size_t expire(std::int64_t cutoff);
    std::size_t expire_by_clock();
    std::expected<SnapshotWritten, std::string> write();
    void handle_point(const RawPoint& point);
    void handle_barrier(BarrierMessage barrier);
    void count_eviction(const PushResult& result);

    std::filesystem::path m_path;
    TelemetryRef m_telemetry;
    platform::FileOps& m_ops;
    std::deque<RawPoint> m_ring;
    bool m_dirty = false;
    std::optional<std::uint64_t> m_deadline_ns; // on the monotonic clock
};

// The thread body: loads, then serves the queue until it is closed and drained.
void raw_snapshot_worker(std::filesystem::path path, Receiver<RawInputMessage> points, TelemetryRef telemetry, platform::FileOps& ops);

} // namespace mz::raw_input
