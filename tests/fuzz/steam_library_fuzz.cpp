// Steam's files as the scenario launcher reads them: registry.vdf, a Steam root's library list and
// config.vdf, and the game's manifest. The input is cut at 0x00 bytes into those four texts, read in
// memory by the same readers the launcher runs on each file's content.
#include "fuzz_support.hpp"

#include "lib/text.hpp"
#include "scenario_launch/scenario_launch.hpp"

#include <algorithm>
#include <span>

MZ_FUZZ_SEEDS({ std::string("\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"SteamPath\"\t\t\"/home/u/.steam/steam\"\n\t}\n}\n") + '\0'
        + "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/games/lib\"\n\t\t\"apps\" { \"824270\" \"1\" }\n\t}\n}\n"
        + '\0' + "\"InstallConfigStore\" { \"Software\" { \"Valve\" { \"Steam\" { \"BaseInstallFolder_1\" \"/mnt/steam\" } } } }"
        + '\0' + "\"AppState\"\n{\n\t\"appid\"\t\t\"824270\"\n\t\"installdir\"\t\t\"FPSAimTrainer\"\n}\n",
    "\"a\" { \"b\" \"\\\"esc\\\\\" }" })

namespace {

using mz::fuzz::check;

// A folder a Steam file names is absolute, whole UTF-8, and never runs past its closing quote.
void check_folders(const std::vector<std::string>& folders, std::vector<std::filesystem::path>& libraries)
{
    for (const auto& folder : folders) {
        check(folder.size() >= 2 && folder[0] == '/' && folder.find('"') == std::string::npos && mz::is_valid_utf8(folder));
        libraries.emplace_back(folder);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace fs = std::filesystem;
    namespace steam = mz::scenario_launch::steam;
    auto input = mz::fuzz::text(data, size);
    std::string_view texts[4];
    for (auto& text : texts) {
        auto cut = input.find('\0');
        text = input.substr(0, cut);
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    }

    std::vector<fs::path> libraries { "/home/u/.steam/steam" };
    check_folders(steam::registry_steam_paths(texts[0]), libraries);
    check_folders(steam::library_folders(texts[1]), libraries);
    check_folders(steam::base_install_folders(texts[2]), libraries);

    // The game's scenario folder stays below each library's steamapps/common, whatever the installdir
    // (the first few libraries: the manifest's text is the same for each).
    for (const auto& library : std::span(libraries).first(std::min<std::size_t>(libraries.size(), 8))) {
        auto dir = steam::scenario_dir_of_manifest(texts[3], library);
        if (!dir)
            continue;
        auto common = (library / "steamapps" / "common").string() + '/';
        auto path = dir->string();
        check(path.starts_with(common) && path.ends_with("/FPSAimTrainer/Saved/SaveGames/Scenarios"));
        auto below = fs::path(path.substr(common.size())).lexically_normal();
        check(below.is_relative() && *below.begin() != "..");
    }
    return 0;
}
