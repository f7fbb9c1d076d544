// What the companion programs print: their readiness lines and the line reader over their pipes.
#include "fuzz_support.hpp"

#include "runtime/line_reader.hpp"
#include "runtime/readiness.hpp"

#include <fcntl.h>
#include <unistd.h>

MZ_FUZZ_SEEDS({ "Coach sidecar listening on http://127.0.0.1:8765\n", "{\"type\":\"ready\",\"port\":9000}\r\n",
    "  {\"type\":\"ready\",\"port\":65535}\r\nnext\n", "\xC3\x28\n", "no line feed" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto input = mz::fuzz::text(data, size);
    (void)mz::runtime::parse_sidecar_readiness(input);
    (void)mz::runtime::parse_runtime_readiness(input);

    // The whole input through a pipe (it fits the pipe's default buffer at the fuzzer's input sizes).
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return 0;
    if (::write(ends[1], input.data(), input.size()) != ssize_t(input.size())) {
        ::close(ends[0]);
        ::close(ends[1]);
        return 0;
    }
    ::close(ends[1]);
    mz::runtime::LineReader reader { mz::platform::OwnedFd(ends[0]) };
    for (int lines = 0; lines <= int(size); ++lines) {
        auto line = size % 2 ? reader.read_trimmed_line() : reader.read_raw_line();
        if (auto* text = std::get_if<std::string>(&line)) {
            // Trimmed lines are the checked ones.
            if (size % 2)
                mz::fuzz::check(mz::is_valid_utf8(*text));
            continue;
        }
        break;
    }
    return 0;
}
