#include "replay/mp4_writer.hpp"

#include "lib/atomic_file.hpp"
#include "lib/named_thread.hpp"
#include "replay/mp4_boxes.hpp"
#include "replay/replay_files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace mz::window_capture {
namespace {

using K = ReplayExportErrorKind;

std::unexpected<ReplayExportError> fail(std::string message, K kind)
{
    return std::unexpected(ReplayExportError { std::move(message), kind });
}

std::unexpected<ReplayExportError> fail(const char* prefix, const platform::SysError& error, K kind)
{
    return fail(prefix + error.text(), kind);
}

std::atomic<std::uint64_t> g_partial_counter { 0 };

bool is_mp4_extension(const std::filesystem::path& path)
{
    std::string ext = path.extension().string();
    if (ext.size() != 4 || ext[0] != '.')
        return false;
    static constexpr char want[] = "mp4";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = ext[i + 1];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != want[i])
            return false;
    }
    return true;
}

bool output_path_acceptable(const std::filesystem::path& path)
{
    if (!path.is_absolute() || !is_mp4_extension(path) || !path.has_parent_path())
        return false;
    std::error_code ec;
    return std::filesystem::is_directory(path.parent_path(), ec);
}

// Staging buffers outlive their writer, so their pages are already set up for the kernel at the next
// export. Thread-safe.
class StagingPool {
public:
    std::vector<std::byte> take()
    {
        std::lock_guard lock(m_mutex);
        if (m_spare.empty())
            return {};
        auto buffer = std::move(m_spare.back());
        m_spare.pop_back();
        return buffer;
    }
    void give(std::vector<std::byte> buffer)
    {
        std::lock_guard lock(m_mutex);
        if (m_spare.size() < 2)
            m_spare.push_back(std::move(buffer));
    }

private:
    std::mutex m_mutex;
    std::vector<std::vector<std::byte>> m_spare;
};

StagingPool& staging_pool()
{
    static StagingPool pool;
    return pool;
}

} // namespace

void ClipFileWriter::prepare_staging()
{
    auto buffer = staging_pool().take();
    // A batch closes at batch_bytes or with the piece that crosses it.
    if (const std::size_t fits = 2 * batch_bytes; buffer.size() < fits) {
        buffer.resize(fits);
        // Touching the pages here is not enough: the kernel's own first read of each one is what costs
        // a fault, so it reads them once, into a memory file that is dropped at once.
        if (int fd = ::memfd_create("mz-staging", MFD_CLOEXEC); fd >= 0) {
            (void)platform::system_file_ops().write_all(fd, buffer);
            ::close(fd);
        }
    }
    staging_pool().give(std::move(buffer));
}

ClipFileWriter::ClipFileWriter(platform::FileOps& ops, int fd)
    : m_ops(ops)
    , m_fd(fd)
    , m_stage(staging_pool().take())
{
    m_pending.reserve(max_pieces);
}

ClipFileWriter::~ClipFileWriter()
{
    if (m_fd >= 0)
        (void)m_ops.close(m_fd);
    staging_pool().give(std::move(m_stage));
}

int ClipFileWriter::release()
{
    return std::exchange(m_fd, -1);
}

platform::SysResult<> ClipFileWriter::flush()
{
    if (m_pending.empty())
        return {};
    // Hashed while it is written; the digest is used only when every write succeeded.
    m_fingerprint.update(m_pending);
    // Written from one reused buffer rather than from each packet: the kernel then reads the same few
    // pages every batch. Its first read of a page costs a fault where the kernel's view of user memory
    // is filled in lazily (virtual machines with shadow paging), which made writing straight from fresh
    // packets about ten times slower there; elsewhere the copy costs one pass through the cache.
    if (m_stage.size() < m_pending_bytes)
        m_stage.resize(m_pending_bytes);
    std::byte* at = m_stage.data();
    for (auto piece : m_pending) {
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
    }
    auto written = m_ops.write_all(m_fd, std::span<const std::byte>(m_stage.data(), m_pending_bytes));
    if (written) {
        // The device starts on this batch while the next ones are written, so the closing fsync waits
        // for the last batches only. A refusal costs only that head start.
        (void)m_ops.start_writeback(m_fd, off_t(m_written_bytes), off_t(m_pending_bytes));
        m_written_bytes += m_pending_bytes;
    }
    m_pending.clear();
    m_pending_bytes = 0;
    return written;
}

platform::SysResult<> ClipFileWriter::write(std::span<const std::byte> bytes)
{
    static constexpr std::size_t chunk = 64 * 1024;
    if (m_copies.empty() || m_copies.back().capacity() - m_copies.back().size() < bytes.size())
        m_copies.emplace_back().reserve(std::max(chunk, bytes.size()));
    auto& copies = m_copies.back();
    const std::size_t at = copies.size();
    copies.insert(copies.end(), bytes.begin(), bytes.end());
    return add(std::span(copies).subspan(at, bytes.size()));
}

platform::SysResult<> ClipFileWriter::write_retained(std::span<const std::byte> bytes)
{
    return add(bytes);
}

platform::SysResult<> ClipFileWriter::add(std::span<const std::byte> piece)
{
    if (piece.empty())
        return {};
    if (!m_pending.empty() && m_pending.back().data() + m_pending.back().size() == piece.data())
        m_pending.back() = std::span(m_pending.back().data(), m_pending.back().size() + piece.size());
    else
        m_pending.push_back(piece);
    m_pending_bytes += piece.size();
    if (m_pending_bytes >= batch_bytes || m_pending.size() >= max_pieces)
        return flush();
    return {};
}

PartialFileGuard::~PartialFileGuard()
{
    if (!m_published)
        (void)m_ops->unlink(m_path);
}

std::expected<ReservedPartial, ReplayExportError> reserve_partial_mp4(const std::filesystem::path& output_path, platform::FileOps& ops)
{
    const std::string name = output_path.filename().native();
    if (!is_valid_utf8(name))
        return fail("replay output file name is not valid UTF-8", K::IoFailure);
    const std::filesystem::path parent = output_path.parent_path();
    // Partial files of an export whose process was killed are never published; they go here.
    remove_orphaned_temps(parent, "." + name + ".partial-", ops);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t counter = g_partial_counter.fetch_add(1);
        std::string partial_name = "." + name + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
        std::filesystem::path partial = parent / partial_name;
        auto fd = ops.open(partial, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd)
            return ReservedPartial { PartialFileGuard(ops, partial), *fd };
        if (fd.error().code != EEXIST)
            return fail("replay MP4 partial creation failed: ", fd.error(), K::IoFailure);
    }
    return fail("replay MP4 could not reserve a unique partial file", K::IoFailure);
}

std::expected<ReplayExportOutcome, ReplayExportError> write_mp4_file(ByteSink& sink, const ReplayExportInput& input,
    const Mp4ExportPlan& plan)
{
    const auto ftyp = build_ftyp_box();
    const std::uint64_t chunk_offset = std::uint64_t(ftyp.size()) + 8;
    if (chunk_offset > 0xFFFFFFFF)
        return fail("MP4 chunk offset overflowed", K::TimelineOverflow);
    if (auto w = sink.write(ftyp); !w)
        return fail("MP4 ftyp write failed: ", w.error(), K::IoFailure);

    auto be32 = [](std::uint32_t v) {
        return std::array<std::byte, 4> { std::byte(v >> 24), std::byte(v >> 16), std::byte(v >> 8), std::byte(v) };
    };
    std::array<std::byte, 8> mdat_header {};
    auto size_field = be32(plan.payload_bytes + 8); // the plan keeps the payload at most 0xFFFFFFF7
    std::memcpy(mdat_header.data(), size_field.data(), 4);
    std::memcpy(mdat_header.data() + 4, "mdat", 4);
    if (auto w = sink.write(mdat_header); !w)
        return fail("MP4 mdat header write failed: ", w.error(), K::IoFailure);

    const auto& packets = input.snapshot.packets;
    for (std::size_t i = 0; i < plan.samples.size(); ++i) {
        auto data = packets[i].data.span();
        for (const NalRange& range : plan.ranges_of(plan.samples[i])) {
            auto unit = data.subspan(range.start, range.end - range.start);
            auto length = be32(std::uint32_t(unit.size()));
            auto w = sink.write(length);
            if (w)
                w = sink.write_retained(unit);
            if (!w)
                return fail("MP4 sample write failed: ", w.error(), K::IoFailure);
        }
    }

    auto moov = build_moov_box(input.width, input.height, plan, std::uint32_t(chunk_offset));
    if (!moov)
        return std::unexpected(std::move(moov.error()));
    if (auto w = sink.write(*moov); !w)
        return fail("MP4 moov write failed: ", w.error(), K::IoFailure);

    const ReplaySnapshot& snap = input.snapshot;
    ReplayExportOutcome outcome;
    outcome.clock = input.clock;
    outcome.requested_start_100ns = snap.requested_start_100ns;
    outcome.requested_end_100ns = snap.requested_end_100ns;
    outcome.decode_start_100ns = snap.decode_start_100ns;
    outcome.visible_duration_100ns = snap.requested_end_100ns - snap.requested_start_100ns;
    outcome.decode_preroll_100ns = snap.start_offset_100ns;
    outcome.packet_count = packets.size();
    outcome.encoded_bytes = snap.total_bytes;
    outcome.reencoded_frames = 0;
    outcome.tolerated_gaps = plan.tolerated_gaps;
    outcome.geometry_events = input.geometry_events;
    return outcome;
}

std::expected<ReplayExportOutcome, ReplayExportError> export_replay_mp4(ReplayExportInput input,
    std::filesystem::path output_path, platform::FileOps& ops, ClipCompanion* companion)
{
    if (!output_path_acceptable(output_path))
        return fail("replay output must be a new absolute .mp4 in an existing directory", K::IoFailure);
    auto plan = plan_replay_mp4(input);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    std::error_code ec;
    if (std::filesystem::exists(output_path, ec))
        return fail("replay MP4 output already exists", K::IoFailure);

    auto reserved = reserve_partial_mp4(output_path, ops);
    if (!reserved)
        return std::unexpected(std::move(reserved.error()));
    PartialFileGuard guard = std::move(reserved->guard);
    std::expected<ReplayExportOutcome, ReplayExportError> outcome;
    {
        ClipFileWriter writer(ops, reserved->fd);
        outcome = write_mp4_file(writer, input, *plan);
        if (!outcome)
            return outcome;
        if (auto flushed = writer.flush(); !flushed)
            return fail("replay MP4 flush failed: ", flushed.error(), K::FinalizationFailure);
        // The fingerprint is taken beside the sync, which the hashing thread's last batches overlap; the
        // companion is written and synced there too, so its sync shares the clip's journal commit.
        std::expected<void, std::string> prepared;
        auto beside = [&] {
            outcome->file = writer.fingerprint();
            if (companion)
                prepared = companion->prepare(*outcome);
        };
        auto helper = companion ? spawn_named_thread("mz-clip-receipt", beside)
                                : std::expected<JoinableThread, std::string>(std::unexpected(std::string()));
        auto synced = ops.fsync(writer.fd());
        if (helper)
            helper->join();
        else
            beside();
        if (!synced)
            return fail("replay MP4 finalization failed: ", synced.error(), K::FinalizationFailure);
        if (!prepared)
            return fail(std::move(prepared.error()), K::IoFailure);
        // A failed close after a sync may still mean lost data on some file systems: treat it as one.
        if (auto closed = ops.close(writer.release()); !closed)
            return fail("replay MP4 finalization failed: ", closed.error(), K::FinalizationFailure);
    }
    // Never replace: a file that appeared after the existence check is not ours to overwrite.
    if (auto moved = ops.rename_noreplace(guard.path(), output_path); !moved) {
        if (moved.error().code == EEXIST)
            return fail("replay MP4 output already exists", K::IoFailure);
        return fail("replay MP4 atomic publication failed: ", moved.error(), K::FinalizationFailure);
    }
    guard.publish();
    if (auto durable = ops.fsync_dir(output_path.parent_path()); !durable) {
        // The rename may not survive a crash; take the clip back rather than report an unsure success.
        (void)ops.unlink(output_path);
        return fail("replay MP4 atomic publication failed: ", durable.error(), K::FinalizationFailure);
    }
    if (companion) {
        if (auto published = companion->publish(); !published) {
            // A companion in place still proves the clip; without one the clip goes.
            if (!companion->in_place())
                withdraw_clip(output_path, ops);
            return fail(std::move(published.error()), K::IoFailure);
        }
    }
    return outcome;
}

} // namespace mz::window_capture
