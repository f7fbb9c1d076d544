/*
 * Checks strict UTF-8 byte by byte, and reads a whole file into a string through the platform open
 * and POSIX read, closing the descriptor on each exit.
 */
#include "window_capture/replay_files.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace mz::window_capture {

bool is_valid_utf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t cp;
        // The lead byte fixes the count of continuation bytes and their payload bits. Lone
        // continuation bytes and leads from 0xF8 up are rejected.
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // More than extra bytes must remain, so the lead and all its continuations fit.
        if (s.size() - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // These are the smallest code points each length may encode, which rejects overlong forms;
        // e.g. C0 80 decodes to 0, below 0x80, and fails.
        static constexpr std::uint32_t min_for[] = { 0, 0x80, 0x800, 0x10000 };
        if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

platform::SysResult<std::string> read_whole_file(const std::filesystem::path& path)
{
    auto fd = platform::system_file_ops().open(path, O_RDONLY, 0);
    if (!fd)
        return std::unexpected(fd.error());
    std::string out;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(*fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried. Other errors capture errno before close can
        // change it.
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

} // namespace mz::window_capture
