// Deep-link texts as they arrive on the command line: the log line is one valid UTF-8 line.
#include "fuzz_support.hpp"

#include "deep_link/deep_link.hpp"
#include "lib/text.hpp"

MZ_FUZZ_SEEDS({ "mirelozandit://auth/callback?ticket=abc&dc=1", "mirelozandit://x?token=secret", "https://example.com", "mirelozandit:\n//x" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto line = mz::deep_link::deep_link_log_line("cold-start", mz::fuzz::text(data, size));
    (void)line;
    return 0;
}
