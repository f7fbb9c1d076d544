// Steam's files as the scenario launcher finds them under a home folder: registry.vdf, the library
// list, config.vdf and the game's manifest. The input is cut at 0x00 bytes into those four files.
#include "fuzz_support.hpp"

#include "scenario_launch/scenario_launch.hpp"

MZ_FUZZ_SEEDS({ std::string("\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"SteamPath\"\t\t\"~/.steam/steam\"\n\t}\n}\n") + '\0'
        + "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/games/lib\"\n\t\t\"apps\" { \"824270\" \"1\" }\n\t}\n}\n" + '\0'
        + "\"InstallConfigStore\" { \"Software\" { \"Valve\" { \"Steam\" { \"BaseInstallFolder_1\" \"/mnt/steam\" } } } }" + '\0'
        + "\"AppState\"\n{\n\t\"appid\"\t\t\"824270\"\n\t\"installdir\"\t\t\"FPSAimTrainer\"\n}\n",
    "\"a\" { \"b\" \"\\\"esc\\\\\" }" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace fs = std::filesystem;
    static const fs::path home = [] {
        auto dir = mz::fuzz::scratch_dir("mz-fuzz-steam");
        fs::create_directories(dir / ".steam" / "steam" / "steamapps");
        fs::create_directories(dir / ".steam" / "steam" / "config");
        return dir;
    }();
    auto input = mz::fuzz::text(data, size);
    const fs::path files[] = { home / ".steam" / "registry.vdf", home / ".steam" / "steam" / "steamapps" / "libraryfolders.vdf",
        home / ".steam" / "steam" / "config" / "config.vdf", home / ".steam" / "steam" / "steamapps" / "appmanifest_824270.acf" };
    for (const auto& file : files) {
        auto cut = input.find('\0');
        std::ofstream(file, std::ios::binary | std::ios::trunc) << input.substr(0, cut);
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    }
    mz::scenario_launch::ScenarioEnvironment env;
    env.home = home.string();
    (void)mz::scenario_launch::candidate_scenario_dirs(env);
    return 0;
}
