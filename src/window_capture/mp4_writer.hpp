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
#include "window_capture/mp4_plan.hpp"
#include "window_capture/replay_export_types.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

namespace mz::window_capture {

// Where the writer puts its bytes: a buffered file in production, a vector in tests.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual platform::SysResult<> write(std::span<const std::byte> bytes) = 0;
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

// An 8,192-byte buffer in front of an open descriptor, which it owns. A write that does not fit writes
// the buffer out first; one at least as large as the buffer then goes straight to the file.
// Destruction closes the descriptor and discards what is still buffered (the file is being abandoned).
class BufferedFileWriter final : public ByteSink {
public:
    static constexpr std::size_t capacity = 8192;
    BufferedFileWriter(platform::FileOps& ops, int fd);
    ~BufferedFileWriter() override;
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    platform::SysResult<> write(std::span<const std::byte> bytes) override;
    // Writes out the buffer.
    platform::SysResult<> flush();
    int fd() const { return m_fd; }
    // Hands the descriptor back (the caller closes it); the writer then owns nothing.
    int release();

private:
    platform::FileOps& m_ops;
    int m_fd;
    std::vector<std::byte> m_buffer;
};

// The whole clip: checks the path, plans, refuses an existing output, writes through a partial file and
// publishes it. The input (and its packet references) is released before returning.
std::expected<ReplayExportOutcome, ReplayExportError> export_replay_mp4(ReplayExportInput input,
    std::filesystem::path output_path, platform::FileOps& ops = platform::system_file_ops());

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
std::expected<ReservedPartial, ReplayExportError> reserve_partial_mp4(
    const std::filesystem::path& output_path, platform::FileOps& ops = platform::system_file_ops());

// Writes ftyp, mdat (every sample's NAL units behind 4-byte lengths) and moov to the sink.
std::expected<ReplayExportOutcome, ReplayExportError> write_mp4_file(
    ByteSink& sink, const ReplayExportInput& input, const Mp4ExportPlan& plan);

} // namespace mz::window_capture
