#pragma once
// File operations that pass through to the real ones, but fail one chosen step with a chosen errno:
// fail_at(FileStep::Rename, 1, EACCES) fails the first rename. Every call is recorded.
#include "platform/fs/file_ops.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace mz::fakes {

enum class FileStep { Open, Write, Fsync, Close, Rename, RenameNoReplace, Unlink, FsyncDir };

const char* to_string(FileStep step);

class FaultyFileOps final : public platform::FileOps {
public:
    // Fails the nth (1-based) call of `step` with `error`.
    void fail_at(FileStep step, int nth, int error);
    // Every step performed so far, in order (failed ones included).
    std::vector<FileStep> calls() const;
    int count(FileStep step) const;

    platform::SysResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) override;
    platform::SysResult<> write_all(int fd, std::span<const std::byte> bytes) override;
    // One gathered write counts as one Write step.
    platform::SysResult<> write_all_pieces(int fd, std::span<const std::span<const std::byte>> pieces) override;
    platform::SysResult<> fsync(int fd) override;
    platform::SysResult<> close(int fd) override;
    platform::SysResult<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    platform::SysResult<> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    platform::SysResult<> unlink(const std::filesystem::path& path) override;
    platform::SysResult<> fsync_dir(const std::filesystem::path& dir) override;

private:
    // Records the call; returns the injected errno or 0.
    int enter(FileStep step);
    mutable std::mutex m_mutex;
    std::vector<FileStep> m_calls;
    std::map<std::pair<FileStep, int>, int> m_faults;
};

} // namespace mz::fakes
