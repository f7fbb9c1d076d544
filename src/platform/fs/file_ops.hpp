#pragma once
// File operations that state files, clips and receipts are written through. Tests substitute a fake
// that fails a chosen step, so every error path of a writer can be reached.
#include "platform/fs/sys_error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <sys/types.h>

namespace mz::platform {

template <typename T = void> using SysResult = std::expected<T, SysError>;

class FileOps {
public:
    virtual ~FileOps() = default;
    // open(2) with O_CLOEXEC added; returns the descriptor.
    virtual SysResult<int> open(const std::filesystem::path& path, int flags, mode_t mode = 0644) = 0;
    // Writes every byte (retrying short writes and EINTR).
    virtual SysResult<> write_all(int fd, std::span<const std::byte> bytes) = 0;
    // Writes every byte of the pieces, in order. The real implementation gathers them into as few
    // writev(2) calls as it can; this default writes them one by one.
    virtual SysResult<> write_all_pieces(int fd, std::span<const std::span<const std::byte>> pieces)
    {
        for (auto piece : pieces)
            if (auto written = write_all(fd, piece); !written)
                return written;
        return {};
    }
    // Starts writing [offset, offset + length) of the file to its device without waiting for it, so a
    // later fsync finds less to do. Durability still comes only from fsync. Default: nothing.
    virtual SysResult<> start_writeback(int /*fd*/, off_t /*offset*/, off_t /*length*/) { return {}; }
    virtual SysResult<> fsync(int fd) = 0;
    virtual SysResult<> close(int fd) = 0;
    // rename(2): replaces an existing target.
    virtual SysResult<> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // renameat2(RENAME_NOREPLACE): fails with EEXIST when the target exists.
    virtual SysResult<> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual SysResult<> unlink(const std::filesystem::path& path) = 0;
    // Opens the folder and fsyncs it, so a rename inside it is durable.
    virtual SysResult<> fsync_dir(const std::filesystem::path& dir) = 0;
};

// The real implementation; thread-safe.
FileOps& system_file_ops();

// Whether a process with this id may still be running: false only when the system says there is none.
// A writer's temporary files named after its process id are left alone while this is true.
bool process_may_be_running(pid_t pid);

} // namespace mz::platform
