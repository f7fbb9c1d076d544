#pragma once
// Line reading over a child's output pipe.
#include "lib/text.hpp"
#include "platform/child_process/child_process.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mz::runtime {

// Longest line kept; the rest of a longer line is read and dropped, so the child never blocks on us.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

struct EndOfStream {
    bool operator==(const EndOfStream&) const = default;
};
struct ReadError {
    std::string text;
    bool operator==(const ReadError&) const = default;
};
using LineResult = std::variant<std::string, EndOfStream, ReadError>;

using mz::is_valid_utf8;

// A buffered reader (8 KiB) over one pipe end, which it owns and closes when it goes.
// Used by one thread.
class LineReader {
public:
    explicit LineReader(platform::OwnedFd fd);

    // The next line, without its line feed and one carriage return before it. End of stream when no byte
    // was left; a read error when the pipe fails or the line is not valid UTF-8 ("stream did not contain
    // valid UTF-8").
    LineResult read_trimmed_line();
    // The next line with its terminator kept.
    LineResult read_raw_line();
    // Reads and drops everything until end of stream or a read failure.
    void drain();

private:
    enum class Fill { Data, End, Failed };
    Fill fill();

    platform::OwnedFd m_fd;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::string m_error;
};

} // namespace mz::runtime
