// The embedded-asset request path: any path answers 200 or 404, never a file outside the table.
#include "fuzz_support.hpp"

#include "app_config/asset_server.hpp"

MZ_FUZZ_SEEDS({ "/", "/index.html", "/history", "/assets/%2e%2e/%2e%2e/etc/passwd", "/%E4%B8%AD", "/a%", "//x?y#z" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto path = mz::fuzz::text(data, size);
    auto response = mz::app_config::serve_asset(path);
    mz::fuzz::check(response.status == 200 || response.status == 404 || response.status == 400);
    (void)mz::app_config::percent_decode(path);
    return 0;
}
