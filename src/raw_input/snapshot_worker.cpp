#include "raw_input/snapshot_worker.hpp"

#include "raw_input/snapshot_file.hpp"

#include <algorithm>

namespace mz::raw_input {
namespace {

constexpr std::uint64_t kPeriodicWriteNs = 30'000'000'000;
constexpr std::uint64_t kRetryWriteNs = 5'000'000'000;
constexpr std::int64_t kStaleToleranceMs = 5000;
constexpr std::chrono::milliseconds kMaxWait { 1000 };

} // namespace

PushResult push_raw_point(std::deque<RawPoint>& ring, const RawPoint& point)
{
    if (!ring.empty() && point.timestamp_ms < ring.back().timestamp_ms)
        return { PushResult::Kind::Refused, 0 };
    ring.push_back(point);
    auto cutoff = saturating_sub(point.timestamp_ms, kRetentionMs);
    while (ring.front().timestamp_ms < cutoff)
        ring.pop_front();
    if (ring.size() > kMaxPoints) {
        auto evicted = ring.front().timestamp_ms;
        ring.pop_front();
        return { PushResult::Kind::StoredEvicted, evicted };
    }
    return { PushResult::Kind::Stored, 0 };
}

RawSnapshotWorker::RawSnapshotWorker(std::filesystem::path path, TelemetryRef telemetry, platform::FileOps& ops)
    : m_path(std::move(path))
    , m_telemetry(std::move(telemetry))
    , m_ops(ops)
{
}

std::int64_t RawSnapshotWorker::clock_cutoff() const
{
    return m_telemetry->clock.utc_now_ms() - kRetentionMs;
}

std::size_t RawSnapshotWorker::expire(std::int64_t cutoff)
{
    std::size_t removed = 0;
    while (!m_ring.empty() && m_ring.front().timestamp_ms < cutoff) {
        m_ring.pop_front();
        ++removed;
    }
    if (removed > 0) {
        m_telemetry->expired_points.fetch_add(removed);
        fetch_max(m_telemetry->ring_expired_through_ms, cutoff);
    }
    return removed;
}

std::size_t RawSnapshotWorker::expire_by_clock()
{
    std::size_t removed = 0;
    auto cutoff = clock_cutoff();
    while (!m_ring.empty() && m_ring.front().timestamp_ms < cutoff) {
        m_ring.pop_front();
        ++removed;
    }
    if (removed > 0) {
        m_telemetry->expired_points.fetch_add(removed);
        fetch_max(m_telemetry->ring_expired_through_ms, clock_cutoff());
        m_telemetry->buffered_points = m_ring.size();
    }
    return removed;
}

void RawSnapshotWorker::count_eviction(const PushResult& result)
{
    if (result.kind != PushResult::Kind::StoredEvicted)
        return;
    m_telemetry->expired_points.fetch_add(1);
    fetch_max(m_telemetry->ring_expired_through_ms, result.evicted_timestamp_ms);
}

RawSnapshotWorker::LoadPlan RawSnapshotWorker::recover()
{
    auto& telemetry = *m_telemetry;
    LoadPlan plan;
    std::vector<RawPoint> points;

    auto set_aside = [&](const char* code, std::string message) {
        record_raw_snapshot_error(telemetry, code, message);
        (void)discard_snapshot_file(m_path, m_ops);
        points.clear();
        plan.write_due = true;
    };

    auto contents = read_raw_snapshot_file(m_path);
    if (!contents) {
        const auto& error = contents.error();
        if (error.kind != SnapshotErrorKind::NotFound) {
            set_aside(error.kind == SnapshotErrorKind::InvalidData ? "trace_snapshot_invalid" : "trace_snapshot_failed",
                "failed to read raw input snapshot: " + error.message);
        }
    } else if (contents->version == 1) {
        auto normalized = normalize_raw_points(contents->points);
        if (!normalized) {
            set_aside("trace_snapshot_invalid", "failed to migrate raw input snapshot: " + normalized.error().message);
        } else {
            points = std::move(*normalized);
            plan.rewrite_v1 = true;
        }
    } else {
        points = std::move(contents->points);
    }

    for (const auto& point : points) {
        auto pushed = push_raw_point(m_ring, point);
        if (pushed.kind == PushResult::Kind::Refused)
            note_dropped_point(telemetry, point.timestamp_ms);
        count_eviction(pushed);
    }

    if (!m_ring.empty()) {
        auto newest = m_ring.back().timestamp_ms;
        if (newest > saturating_add(telemetry.clock.utc_now_ms(), kStaleToleranceMs)) {
            set_aside("trace_snapshot_clock_domain_stale",
                "raw input snapshot tail " + std::to_string(newest) + " is ahead of wall clock");
            m_ring.clear();
            plan.rewrite_v1 = false;
        }
    }

    plan.expired = expire_by_clock() > 0;
    telemetry.buffered_points = m_ring.size();
    return plan;
}

bool RawSnapshotWorker::finish_load(const LoadPlan& plan)
{
    if (plan.write_due || plan.rewrite_v1 || plan.expired) {
        auto written = write();
        if (!written && plan.rewrite_v1 && !plan.write_due && !plan.expired)
            return false;
    }
    m_telemetry->buffered_points = m_ring.size();
    m_dirty = false;
    m_deadline_ns.reset();
    return true;
}

std::chrono::milliseconds RawSnapshotWorker::next_wait() const
{
    if (!m_deadline_ns)
        return kMaxWait;
    auto now = m_telemetry->clock.monotonic_ns();
    if (now >= *m_deadline_ns)
        return std::chrono::milliseconds(0);
    auto left_ms = (*m_deadline_ns - now + 999'999) / 1'000'000;
    return std::min(kMaxWait, std::chrono::milliseconds(left_ms));
}

std::expected<SnapshotWritten, std::string> RawSnapshotWorker::write()
{
    auto written = write_raw_snapshot(m_path, m_ring, *m_telemetry, m_ops);
    if (written) {
        m_dirty = false;
        m_deadline_ns.reset();
    } else {
        m_deadline_ns = m_telemetry->clock.monotonic_ns() + kRetryWriteNs;
    }
    return written;
}

void RawSnapshotWorker::handle_point(const RawPoint& point)
{
    expire(saturating_sub(point.timestamp_ms, kRetentionMs));
    auto pushed = push_raw_point(m_ring, point);
    if (pushed.kind == PushResult::Kind::Refused) {
        note_dropped_point(*m_telemetry, point.timestamp_ms);
        return;
    }
    count_eviction(pushed);
    m_telemetry->buffered_points = m_ring.size();
    if (!m_dirty)
        m_deadline_ns = m_telemetry->clock.monotonic_ns() + kPeriodicWriteNs;
    m_dirty = true;
}

void RawSnapshotWorker::handle_barrier(BarrierMessage barrier)
{
    auto written = write();
    SnapshotReply reply = std::unexpected(std::string("raw_snapshot_failed"));
    if (written) {
        auto& telemetry = *m_telemetry;
        records::RawSnapshotReceipt receipt;
        receipt.capture_session_start_epoch_ms = telemetry.anchor.utc_epoch_ms;
        receipt.covered_through_epoch_ms = barrier.covered_through_ms;
        receipt.snapshot_at_epoch_ms = written->snapshot_at_ms;
        receipt.point_count = written->points;
        receipt.queue_dropped_points = telemetry.dropped_points.load();
        if (receipt.queue_dropped_points > 0) {
            receipt.queue_drop_first_epoch_ms = telemetry.queue_drop_first_ms.load();
            receipt.queue_drop_last_epoch_ms = telemetry.queue_drop_last_ms.load();
        }
        receipt.ring_expired_points = telemetry.expired_points.load();
        if (receipt.ring_expired_points > 0)
            receipt.ring_expired_through_epoch_ms = telemetry.ring_expired_through_ms.load();
        receipt.timebase_version = telemetry.anchor.timebase_version;
        reply = std::move(receipt);
    } else {
        reply = std::unexpected(written.error());
    }
    // The requester may have given up waiting; its reply is then dropped.
    (void)barrier.reply.try_send(std::move(reply));
}

bool RawSnapshotWorker::handle(Received<RawInputMessage> received)
{
    switch (received.status) {
    case RecvStatus::Value:
        if (auto* point = std::get_if<RawPoint>(&*received.value)) {
            handle_point(*point);
        } else if (std::holds_alternative<FlushMessage>(*received.value)) {
            if (expire_by_clock() > 0 || m_dirty)
                (void)write();
        } else {
            handle_barrier(std::move(std::get<BarrierMessage>(*received.value)));
        }
        break;
    case RecvStatus::Timeout:
        if (expire_by_clock() > 0)
            (void)write();
        break;
    case RecvStatus::Closed:
        if (expire_by_clock() > 0 || m_dirty)
            (void)write();
        return false;
    }
    if (m_dirty && m_deadline_ns && m_telemetry->clock.monotonic_ns() >= *m_deadline_ns)
        (void)write();
    return true;
}

void raw_snapshot_worker(std::filesystem::path path, Receiver<RawInputMessage> points, TelemetryRef telemetry, platform::FileOps& ops)
{
    RawSnapshotWorker worker(std::move(path), std::move(telemetry), ops);
    if (!worker.load())
        return;
    while (worker.handle(points.recv_for(worker.next_wait()))) {
    }
}

} // namespace mz::raw_input
