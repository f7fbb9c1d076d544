#pragma once
// The MP4 v1 clip writer: one H.264 track, ftyp + one mdat + moov, written in one sequential pass.
//
//   auto outcome = export_replay_mp4(std::move(input), "/data/runs/7/video-r1.mp4");
//
// Runs on an export's mux thread and takes no lock. The clip goes to a hidden sibling partial file
// (".<name>.partial-<pid>-<n>"), which is fsynced, closed and moved onto the output path without ever
// replacing an existing file, then the folder is fsynced. On any failure nothing of this export is left:
// neither the partial file nor the output.
#include "platform/fs/file_ops.hpp"
#include "replay/mp4_plan.hpp"
#include "replay/receipt_fingerprint.hpp"
#include "replay/replay_export_types.hpp"

#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace mz::window_capture {

// Where the writer puts its bytes: a file in production, a vector in tests.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual platform::SysResult<> write(std::span<const std::byte> bytes) = 0;
    // For bytes that stay valid and unchanged as long as the sink lives: it may keep a reference
    // instead of a copy.
    virtual platform::SysResult<> write_retained(std::span<const std::byte> bytes) { return write(bytes); }
};

class VectorSink final : public ByteSink {
public:
    platform::SysResult<> write(std::span<const std::byte> bytes) override
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return {};
    }
    const std::vector<std::byte>& bytes() const { return m_bytes; }

private:
    std::vector<std::byte> m_bytes;
};

// The clip file's sink, in front of an open descriptor it owns. Pieces gather into a batch that goes out
// in one write, copied into a reused staging buffer, once it holds batch_bytes or max_pieces (a write
// that fills it sends it), while a thread of its own fingerprints the same batches and the device is
// asked to start on each written one. Pieces given to write() are copied (box headers and NAL lengths,
// all small) and kept until destruction; those given to write_retained() are only referenced (and
// copied only into the staging buffer). Destruction closes the descriptor and discards what is still
// pending (the file is being abandoned).
class ClipFileWriter final : public ByteSink {
public:
    static constexpr std::size_t batch_bytes = std::size_t(1) << 20;
    static constexpr std::size_t max_pieces = 1024;
    ClipFileWriter(platform::FileOps& ops, int fd);
    // Readies a staging buffer for the next writer ahead of its export: one that a batch fits and whose
    // pages the kernel has already read. Where the kernel's view of user memory is filled in lazily
    // (virtual machines with shadow paging), setting up fresh pages and the kernel's first read of each
    // cost the first clip's writes 3-5 ms. Thread-safe; finds a ready buffer and does nothing when one
    // is pooled already.
    static void prepare_staging();
    ~ClipFileWriter() override;
    ClipFileWriter(const ClipFileWriter&) = delete;
    ClipFileWriter& operator=(const ClipFileWriter&) = delete;

    platform::SysResult<> write(std::span<const std::byte> bytes) override;
    platform::SysResult<> write_retained(std::span<const std::byte> bytes) override;
    // Writes out the pending batch.
    platform::SysResult<> flush();
    // After a successful flush: the size and SHA-256 of every byte written, waiting for the hashing to
    // catch up; nullopt when SHA-256 is unavailable. Call once.
    std::optional<records::FileFingerprint> fingerprint() { return m_fingerprint.finish(); }
    int fd() const { return m_fd; }
    // Hands the descriptor back (the caller closes it); the writer then owns nothing.
    int release();

private:
    platform::SysResult<> add(std::span<const std::byte> piece);

    platform::FileOps& m_ops;
    int m_fd;
    std::vector<std::span<const std::byte>> m_pending;
    std::size_t m_pending_bytes = 0;
    std::uint64_t m_written_bytes = 0; // the file's size so far
    // Chunks are never reallocated: pending and queued pieces point into them.
    std::deque<std::vector<std::byte>> m_copies;
    std::vector<std::byte> m_stage; // the batch as written; from and back to a process-wide pool
    // Declared last, so its thread is joined before the copies it may still read are freed.
    BackgroundFingerprint m_fingerprint;
};

// The whole clip: checks the path, plans, refuses an existing output, writes through a partial file and
// publishes it. The input (and its packet references) is released before returning. A companion is
// prepared beside the clip's sync and published after the clip (see ClipCompanion); when either fails,
// the clip is not left standing without it, and the companion's text is the error's message.
std::expected<ReplayExportOutcome, ReplayExportError> export_replay_mp4(ReplayExportInput input,
    std::filesystem::path output_path, platform::FileOps& ops = platform::system_file_ops(), ClipCompanion* companion = nullptr);

// Deletes its partial file when destroyed unless publish() was called.
class PartialFileGuard {
public:
    PartialFileGuard(platform::FileOps& ops, std::filesystem::path path)
        : m_ops(&ops)
        , m_path(std::move(path))
    {
    }
    PartialFileGuard(PartialFileGuard&& other) noexcept
        : m_ops(other.m_ops)
        , m_path(std::move(other.m_path))
        , m_published(std::exchange(other.m_published, true))
    {
    }
    PartialFileGuard& operator=(PartialFileGuard&&) = delete;
    ~PartialFileGuard();
    const std::filesystem::path& path() const { return m_path; }
    void publish() { m_published = true; }

private:
    platform::FileOps* m_ops;
    std::filesystem::path m_path;
    bool m_published = false;
};

struct ReservedPartial {
    PartialFileGuard guard;
    int fd;
};

// Creates ".<name>.partial-<pid>-<counter>" beside the output (create-new, up to 16 names).
std::expected<ReservedPartial, ReplayExportError> reserve_partial_mp4(const std::filesystem::path& output_path,
    platform::FileOps& ops = platform::system_file_ops());

// Writes ftyp, mdat (every sample's NAL units behind 4-byte lengths) and moov to the sink. The NAL units
// go in with write_retained: the input must outlive the sink.
std::expected<ReplayExportOutcome, ReplayExportError> write_mp4_file(ByteSink& sink, const ReplayExportInput& input,
    const Mp4ExportPlan& plan);

} // namespace mz::window_capture
