// The managed-video request: its path and its Range header, against a data root holding one session's
// video. The first line of the input is the path, the rest the Range value (absent without a line feed).
#include "fuzz_support.hpp"

#include "media_protocol/media_protocol.hpp"

namespace {
constexpr std::uint64_t kLength = 4096;
}

MZ_FUZZ_SEEDS({ "/analysis/7\nbytes=0-99", "/analysis/7\nbytes=-5", "/analysis/7\nbytes=10-", "/analysis/7\nbytes=+0-+1",
    "/analysis/7", "/analysis/8\nbytes=0-0", "/analysis/../7\nbytes=0-0", "//analysis/007/\nbytes=0-1,5-6",
    "/analysis/18446744073709551616", "/analysis/7\nbytes=0-18446744073709551616" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto cell = [] {
        auto root = mz::fuzz::scratch_dir("mz-fuzz-media");
        std::filesystem::create_directories(root / "sessions" / "7");
        std::ofstream(root / "sessions" / "7" / "video.mp4") << std::string(kLength, 'v');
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
    // Whatever is sent lies inside the one video.
    if (response.file)
        mz::fuzz::check(response.file->offset() + response.file->length() <= kLength);
    if (response.status == 206)
        mz::fuzz::check(response.file && response.file->length() >= 1);
    if (request.range) {
        auto range = mz::media_protocol::parse_byte_range(*request.range, kLength);
        if (range)
            mz::fuzz::check(range->first <= range->second && range->second < kLength);
    }
    return 0;
}
