// Deep-link texts as they arrive on the command line: what reaches native.log is one valid UTF-8 line
// of the fixed form for a link of our scheme, and nothing for any other text.
#include "fuzz_support.hpp"

#include "deep_link/deep_link.hpp"
#include "lib/native_log.hpp"
#include "lib/text.hpp"

#include <regex>

MZ_FUZZ_SEEDS({ "mirelozandit://auth/callback?ticket=abc&dc=1", "mirelozandit://x?token=secret", "https://example.com",
    "mirelozandit:\n//x", "mirelozandit://x?scene=caf\xC3\xA9\xFF&dc=2" })

namespace {
std::string read_log(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using mz::fuzz::check;
    static const auto log_path = [] {
        auto& folder = mz::fuzz::scratch_dir("deep_link_fuzz");
        mz::init_native_log(folder);
        return folder / "native.log";
    }();
    static const std::regex form("[0-9]+ deep-link: source=cold-start scene=[^\n]* ticket=(true|false) dc=(true|false)\n");

    std::error_code ignored;
    std::filesystem::remove(log_path, ignored);
    auto text = mz::fuzz::text(data, size);
    const std::string link[] = { std::string(text) };
    mz::deep_link::log_deep_links("cold-start", link);

    auto logged = read_log(log_path);
    if (!text.starts_with("mirelozandit:")) {
        check(logged.empty());
        return 0;
    }
    check(mz::is_valid_utf8(logged));
    check(std::regex_match(logged, form));
    return 0;
}
