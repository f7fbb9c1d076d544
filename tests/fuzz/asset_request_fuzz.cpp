// The embedded-asset request path: any path answers from the table (or 404), never from elsewhere.
#include "fuzz_support.hpp"

#include "app_config/asset_server.hpp"
#include "app_config/asset_table.hpp"

#include <algorithm>

namespace {
// The fixture export's own names, plus ways out of it.
std::vector<std::string> seeds()
{
    std::vector<std::string> out { "/", "/history", "/assets/%2e%2e/%2e%2e/etc/passwd", "/..\\..\\x", "/%E4%B8%AD", "/a%", "//x?y#z" };
    for (auto key : mz::app_config::asset_keys())
        out.emplace_back(key);
    return out;
}
} // namespace

MZ_FUZZ_SEEDS(seeds())

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto keys = mz::app_config::asset_keys();
    auto path = mz::fuzz::text(data, size);
    auto response = mz::app_config::serve_asset(path);
    mz::fuzz::check(response.status == 200 || response.status == 404 || response.status == 400);
    if (response.status == 200)
        mz::fuzz::check(std::find(keys.begin(), keys.end(), response.key) != keys.end());
    (void)mz::app_config::percent_decode(path);
    return 0;
}
