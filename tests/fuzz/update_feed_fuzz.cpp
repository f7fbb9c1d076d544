// The update feed reader over any text.
#include "fuzz_support.hpp"

#include "shell/updater.hpp"

// Seeds: a full manifest, one where pub_date is a number and the platform entry is an array, and
// an empty object.
MZ_FUZZ_SEEDS({ R"({"version":"1.5.0","notes":"n","pub_date":"2026-12-01","platforms":{"linux-x86_64":{"url":"https://dl.example/p.tar.gz","signature":"c2ln"}}})",
    R"({"version":"1.5.0","pub_date":5,"platforms":{"linux-x86_64":[]}})", "{}" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)mz::shell::parse_update_manifest(mz::fuzz::text(data, size), "1.4.21");
    // The result is dropped, so the parse against the current version 1.4.21 only has to return.
    return 0;
}
