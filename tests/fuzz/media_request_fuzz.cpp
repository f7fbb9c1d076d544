// The managed-video request: its path and its Range header, against a root holding one clip. The
// first line of the input is the path, the rest the Range value (absent when there is no line feed).
#include "fuzz_support.hpp"

#include "media_protocol/media_protocol.hpp"

#include <unistd.h>

MZ_FUZZ_SEEDS({ "/clips/a.mp4\nbytes=0-99", "/clips/a.mp4\nbytes=-5", "/clips/a.mp4\nbytes=10-", "/../etc/passwd\nbytes=0-0",
    "/clips/%2e%2e/a.mp4", "/clips/a.mp4\nbytes=0-1,2-3" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto cell = [] {
        auto root = std::filesystem::temp_directory_path() / ("mz-fuzz-media-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "clips");
        std::ofstream(root / "clips" / "a.mp4") << std::string(4096, 'v');
        auto made = mz::media_protocol::new_managed_media_root();
        (void)mz::media_protocol::set_managed_media_root(*made, root);
        return made;
    }();
    auto input = mz::fuzz::text(data, size);
    mz::media_protocol::MediaRequest request;
    request.method = input.size() % 2 ? "GET" : "HEAD";
    auto newline = input.find('\n');
    request.path = std::string(input.substr(0, newline));
    if (newline != std::string_view::npos)
        request.range = std::string(input.substr(newline + 1));
    auto response = mz::media_protocol::serve_managed_video(*cell, request);
    if (request.range) {
        auto range = mz::media_protocol::parse_byte_range(*request.range, 4096);
        if (range)
            mz::fuzz::check(range->first <= range->second && range->second < 4096);
    }
    (void)response;
    return 0;
}
