/*
 * Reads at most max_bytes from the start of a file in chunks of up to 64 KiB, stopping at end of
 * file or at the cap, and refuses a symlink as the last path component.
 */
#include "platform/fs/read_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mz::platform {

std::expected<std::vector<std::byte>, SysError> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_sys_error("open"));
    std::vector<std::byte> out;
    struct stat info {};
    // The file size only sets the reserve, clamped to the cap. The read loop, not this size,
    // decides how much is read, so a file that grows or shrinks meanwhile is still handled.
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        out.reserve(std::min<std::size_t>(std::size_t(info.st_size), max_bytes));
    std::byte buffer[65536];
    while (out.size() < max_bytes) {
        // The last chunk is trimmed to the cap: with max_bytes = 100000 the reads ask for 65536
        // and then 34464 bytes.
        std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto error = last_sys_error("read");
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

} // namespace mz::platform
