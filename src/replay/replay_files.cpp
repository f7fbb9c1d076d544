/*
 * Reads a whole file through the system file operations, and withdraws a clip by unlinking it. The
 * clip's folder is synced only after a successful unlink, and the outcome is logged either way.
 */
#include "replay/replay_files.hpp"

#include "lib/native_log.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace mz::window_capture {

platform::SysResult<std::string> read_whole_file(const std::filesystem::path& path)
{
    auto fd = platform::system_file_ops().open(path, O_RDONLY, 0);
    if (!fd)
        return std::unexpected(fd.error());
    // Reads in 16 KiB chunks until read returns zero. EINTR retries the same read; any other error
    // closes the descriptor and returns the "read" error, and the bytes gathered so far are
    // dropped.
    std::string out;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(*fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto error = platform::last_sys_error("read");
            ::close(*fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        out.append(chunk, std::size_t(n));
    }
    ::close(*fd);
    return out;
}

void withdraw_clip(const std::filesystem::path& clip, platform::FileOps& ops)
{
    auto removed = ops.unlink(clip);
    if (removed)
        (void)ops.fsync_dir(clip.parent_path());
    log_line("[capture-export] receipt failed, clip "
        + std::string(removed ? "withdrawn " : "left: " + removed.error().text() + " ") + clip.string());
}

} // namespace mz::window_capture
