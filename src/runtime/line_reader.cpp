/*
 * Reads lines from an owned pipe through an 8 KiB buffer. fill() refills the buffer,
 * read_raw_line() scans it for line feeds and caps each line at kMaxLineBytes, and
 * read_trimmed_line() strips the terminator. Bytes past the cap are consumed but dropped, and the
 * part that is kept is checked as UTF-8.
 */
#include "runtime/line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace mz::runtime {

namespace {
constexpr std::size_t kBufferBytes = 8192;
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// Drops an incomplete sequence at the end of a cut line, so the cut alone never makes it invalid.
std::string_view without_partial_tail(std::string_view bytes)
{
    // Counts up to three trailing continuation bytes (10xxxxxx), then reads the lead byte before
    // them to learn how long its sequence must be.
    std::size_t back = 0;
    while (back < 3 && back < bytes.size() && (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[bytes.size() - 1 - back]);
        std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // Example: a cut ending in E2 82 has back=1, and lead E2 needs 3 bytes, so both bytes are
        // dropped. A complete E2 82 AC has back=2 and is kept.
        if (need > back + 1)
            return bytes.substr(0, bytes.size() - 1 - back);
    }
    return bytes;
}
} // namespace

LineReader::LineReader(platform::OwnedFd fd)
    : m_fd(std::move(fd))
    , m_buffer(kBufferBytes)
{
}

LineReader::Fill LineReader::fill()
{
    m_begin = 0;
    m_end = 0;
    if (!m_fd)
        return Fill::End;
    for (;;) {
        ssize_t got = ::read(m_fd.get(), m_buffer.data(), m_buffer.size());
        if (got > 0) {
            m_end = std::size_t(got);
            return Fill::Data;
        }
        if (got == 0)
            return Fill::End;
        if (errno == EINTR)
            continue;
        int code = errno;
        m_error = std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
        return Fill::Failed;
    }
}

LineResult LineReader::read_raw_line()
{
    std::string line;
    bool any = false;
    bool cut = false;
    for (;;) {
        if (m_begin == m_end) {
            auto state = fill();
            if (state == Fill::Failed)
                return ReadError { m_error };
            if (state == Fill::End)
                break;
        }
        const char* start = m_buffer.data() + m_begin;
        std::size_t available = m_end - m_begin;
        const void* lf = std::memchr(start, '\n', available);
        std::size_t take = lf ? std::size_t(static_cast<const char*>(lf) - start) + 1 : available;
        any = true;
        // room is what is left under the cap. Once the line is full, m_begin still advances past
        // the whole chunk, so the scan keeps moving toward the next line feed.
        std::size_t room = kMaxLineBytes - std::min(kMaxLineBytes, line.size());
        if (take > room)
            cut = true;
        line.append(start, std::min(take, room));
        m_begin += take;
        if (lf)
            break;
    }
    // any is set once any chunk is consumed, so an empty stream gives EndOfStream, while a last
    // line without a line feed is still returned.
    if (!any)
        return EndOfStream {};
    // Only a cut line is trimmed; an incomplete sequence inside an uncut line still fails the
    // UTF-8 check.
    std::string_view checked = cut ? without_partial_tail(line) : std::string_view(line);
    if (!is_valid_utf8(checked))
        return ReadError { kInvalidUtf8 };
    line.resize(checked.size());
    return line;
}

LineResult LineReader::read_trimmed_line()
{
    auto result = read_raw_line();
    if (auto* line = std::get_if<std::string>(&result)) {
        if (!line->empty() && line->back() == '\n') {
            line->pop_back();
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
        }
    }
    return result;
}

void LineReader::drain()
{
    m_begin = m_end = 0;
    while (fill() == Fill::Data) {
    }
    m_fd.reset();
}

} // namespace mz::runtime
