/*
 * Serves recorded session videos. serve_managed_video turns the request path into an id and copies
 * the data root out of the shared ManagedMediaRoot cell. It then opens sessions/<id>/video.mp4 and
 * answers either the whole file or one byte range, as a FileRegion that owns the open descriptor.
 * set_managed_media_root must store a root before any request can succeed; until then requests get
 * 503. Every failure answers one of two fixed JSON bodies built by managed_video_error_response.
 */
#include "media_protocol/media_protocol.hpp"

#include "lib/text.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mz::media_protocol {
namespace fs = std::filesystem;

std::shared_ptr<ManagedMediaRoot> new_managed_media_root()
{
    return std::make_shared<ManagedMediaRoot>();
}

std::expected<void, std::string> set_managed_media_root(ManagedMediaRoot& cell, fs::path root)
{
    // with_locked gives a falsy result when the guard refuses the lock, so a failed store is
    // reported rather than silently lost.
    auto stored = cell.root.with_locked([&](std::optional<fs::path>& value) { value = std::move(root); });
    if (!stored)
        return std::unexpected(std::string("managed media state is unavailable"));
    return {};
}

FileRegion::FileRegion(int fd, std::uint64_t offset, std::uint64_t length)
    : m_fd(fd)
    , m_offset(offset)
    , m_length(length)
{
}

// The source's descriptor becomes -1, so only one object ever closes it.
FileRegion::FileRegion(FileRegion&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_offset(other.m_offset)
    , m_length(other.m_length)
{
}

FileRegion& FileRegion::operator=(FileRegion&& other) noexcept
{
    // Without this check a self-move would close the descriptor and then store that same, now
    // closed, number again.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_offset = other.m_offset;
        m_length = other.m_length;
    }
    return *this;
}

FileRegion::~FileRegion()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The destructor no longer closes the descriptor; serve_managed_video passes the returned value
// straight into a new FileRegion that carries the real offset and length.
int FileRegion::release()
{
    return std::exchange(m_fd, -1);
}

std::expected<std::string, std::string> FileRegion::read_all() const
{
    // pread reads at absolute offsets and leaves the file position alone. After a partial read the
    // loop resumes at m_offset + done: with offset 100 and length 50, a first read of 30 is
    // followed by one at 130 for 20. EINTR retries; an error or end of file (0) before m_length
    // bytes fails the whole read.
    std::string out(m_length, '\0');
    std::uint64_t done = 0;
    while (done < m_length) {
        ssize_t n = ::pread(m_fd, out.data() + done, m_length - done, off_t(m_offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(std::string("short read"));
        done += std::uint64_t(n);
    }
    return out;
}

MediaResponse managed_video_error_response(int status, std::string_view body)
{
    MediaResponse r;
    r.status = status;
    r.headers = { { "Content-Type", "application/json" }, { "Access-Control-Allow-Origin", "*" } };
    r.body = std::string(body);
    return r;
}

namespace {

// True when `path` lies below `base`, compared component by component.
bool is_below(const fs::path& path, const fs::path& base)
{
    // Every component of base must match in turn, and path must then have at least one more.
    // /d/sessions/7/video.mp4 is below /d/sessions; /d/sessions itself is not, and /d/sessionsX/a
    // is not, because components compare whole.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b)
            return false;
    }
    return p != path.end();
}

MediaResponse request_error()
{
    return managed_video_error_response(400, kRequestErrorBody);
}

MediaResponse unavailable(int status = 410)
{
    return managed_video_error_response(status, kUnavailableBody);
}

} // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view value, std::uint64_t length)
{
    // An empty file has no range that can be satisfied, and length - 1 below would wrap around.
    if (value.size() < 6 || !value.starts_with("bytes=") || length == 0)
        return std::nullopt;
    auto rest = value.substr(6);
    // A list of ranges is refused rather than answered with several parts.
    if (rest.find(',') != std::string_view::npos)
        return std::nullopt;
    auto dash = rest.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto first = rest.substr(0, dash);
    auto second = rest.substr(dash + 1);
    std::uint64_t start, end;
    // Suffix form bytes=-n asks for the last n bytes, clamped to the file. With length 1000,
    // bytes=-300 gives 700-999, bytes=-5000 gives 0-999, and bytes=-0 is rejected.
    if (first.empty()) {
        auto n = parse_plus_decimal_u64(second);
        if (!n || *n == 0)
            return std::nullopt;
        start = length - std::min(*n, length);
        end = length - 1;
    } else {
        auto a = parse_plus_decimal_u64(first);
        if (!a)
            return std::nullopt;
        start = *a;
        if (second.empty()) {
            end = length - 1;
        } else {
            auto b = parse_plus_decimal_u64(second);
            if (!b)
                return std::nullopt;
            end = *b;
        }
    }
    // Ends past the file are rejected, not clamped. With length 1000, bytes=500-2000 fails because
    // end >= length, and bytes=600-500 fails because start > end.
    if (start >= length || start > end || end >= length)
        return std::nullopt;
    return std::make_pair(start, end);
}

MediaResponse serve_managed_video(ManagedMediaRoot& cell, const MediaRequest& request)
{
    // 1-2. The path must be analysis/<positive decimal id>.
    std::string_view path = request.path;
    // Leading and trailing slashes are stripped, so /analysis/7/ and analysis/7 reach the same
    // checks; analysis/7/x fails the digit check.
    while (path.starts_with('/'))
        path.remove_prefix(1);
    while (path.ends_with('/'))
        path.remove_suffix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos || path.substr(0, slash) != "analysis")
        return request_error();
    auto digits = path.substr(slash + 1);
    // The digit-only test rejects signs and spaces. from_chars then rejects values too large for
    // 64 bits, and the zero test rejects ids such as "000".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return request_error();
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || id == 0)
        return request_error();

    // 3. The root, copied out under the lock.
    auto root = cell.root.with_locked([](std::optional<fs::path>& value) { return value; });
    // !root covers a refused lock and !*root a root never stored; both answer 503 rather than 410.
    if (!root || !*root)
        return unavailable(503);

    // 4-7. Open the file once without following a link at its last component, then check what was opened.
    auto file_path = **root / "sessions" / std::to_string(id) / "video.mp4";
    // O_NOFOLLOW refuses a symlink as the last component. O_NONBLOCK keeps the open from blocking
    // on a FIFO placed there, which the S_ISREG test then rejects.
    int fd = ::open(file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return unavailable();
    // Owns the descriptor until a response takes it.
    FileRegion file(fd, 0, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return unavailable();
    // The real path of what was actually opened is read back from /proc/self/fd and compared with
    // the canonical root. This catches a symlinked directory higher up in the path that leads
    // outside sessions.
    std::error_code error;
    auto canonical_root = fs::canonical(**root, error);
    if (error)
        return unavailable();
    auto opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error)
        return unavailable();
    // A file outside the root counts as a bad reference (400), not as an unavailable video (410).
    if (!is_below(opened, canonical_root / "sessions"))
        return request_error();
    auto length = std::uint64_t(st.st_size);

    MediaResponse response;
    response.headers = { { "Content-Type", "video/mp4" }, { "Accept-Ranges", "bytes" }, { "Access-Control-Allow-Origin", "*" } };

    // 8-10. HEAD, and any other method without a Range: the whole file.
    if (request.method == "HEAD" || !request.range) {
        response.headers.emplace_back("Content-Length", std::to_string(length));
        if (request.method != "HEAD")
            response.file = FileRegion(file.release(), 0, length);
        return response;
    }

    // 11. One range, answered whole: the file is streamed, and WebKit's media source takes the end of a
    // shorter answer to an open range for the end of the clip.
    const auto& value = *request.range;
    // Control characters and non-ASCII bytes in the header are refused before any parsing.
    for (unsigned char c : value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t'))
            return request_error();
    auto range = parse_byte_range(value, length);
    if (!range)
        return request_error();
    auto [start, last] = *range;
    // Bounds are inclusive, so bytes=0-99 gives a count of 100 and Content-Range "bytes
    // 0-99/length".
    auto count = last - start + 1;
    response.status = 206;
    response.headers.emplace_back("Content-Range",
        "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(length));
    response.headers.emplace_back("Content-Length", std::to_string(count));
    // Exposing the header lets cross-origin script read Content-Range, in line with the wildcard
    // Allow-Origin.
    response.headers.emplace_back("Access-Control-Expose-Headers", "content-range");
    response.file = FileRegion(file.release(), start, count);
    return response;
}

} // namespace mz::media_protocol
