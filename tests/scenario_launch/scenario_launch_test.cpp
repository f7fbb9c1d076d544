/*
 * Checks the lookup that turns a typed scenario name into a Steam launch link: it finds candidate
 * scenario folders across Linux Steam layouts, matches the name against `.sce` file stems, builds
 * the link, sends it through a `LinkOpener` and reports a status that also renders as JSON.
 * `RecordingOpener` takes the real opener's place so a test can read the links sent and force a
 * dispatch to fail. Each Steam case builds a fake home in a temporary folder holding only the
 * Steam files it needs. The Steam text parsers are also checked on their own. `XdgOpener` runs a
 * shell script in place of the system opener, so its rule of waiting briefly and then leaving the
 * opener running can be timed.
 */
#include "scenario_launch/scenario_launch.hpp"

#include "fakes/temp_dir.hpp"

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

using namespace mz::scenario_launch;
namespace fs = std::filesystem;

// Keeps every link it is handed, in order, and answers with `succeed`, so a test can count
// dispatches and also make `scenario_open` see a refused one.
class RecordingOpener final : public LinkOpener {
public:
    bool open(const std::string& link) override
    {
        links.push_back(link);
        return succeed;
    }
    std::vector<std::string> links;
    // True by default; set to false, the same match reports `deep_link_dispatch_failed` instead of
    // `scenario_dispatched`.
    bool succeed = true;
};

// Creates any missing parent folders first, because `std::ofstream` on its own cannot create a
// file in a folder that does not exist.
void touch(const fs::path& p)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// A home with Steam under ~/.local/share/Steam, a second library listed in libraryfolders.vdf, and the
// game installed in that second library.
class FakeSteamHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto steam = home / ".local" / "share" / "Steam";
        auto library = home / "games" / "SteamLibrary";
        fs::create_directories(steam / "steamapps");
        // Lists the Steam root as library "0" and the extra library as "1". Only the second holds
        // the manifest, so a match shows the library list was followed.
        std::ofstream(steam / "steamapps" / "libraryfolders.vdf")
            << "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" << steam.string()
            << "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" << library.string() << "\"\n\t}\n}\n";
        fs::create_directories(library / "steamapps");
        // The manifest's `installdir` names the game folder under `steamapps/common`. The id
        // 824270 in the file name is the one that shows up in the dispatched link.
        std::ofstream(library / "steamapps" / "appmanifest_824270.acf")
            << "\"AppState\"\n{\n\t\"appid\"\t\t\"824270\"\n\t\"installdir\"\t\t\"FPSAimTrainer\"\n}\n";
        // The folder the lookup is expected to reach: `common/<installdir>`, then
        // `FPSAimTrainer/Saved/SaveGames/Scenarios` inside it.
        scenarios = library / "steamapps" / "common" / "FPSAimTrainer" / "FPSAimTrainer" / "Saved" / "SaveGames" / "Scenarios";
        fs::create_directories(scenarios);
        // Only `home` is set, so the search has to find Steam from the home-based layouts alone.
        env.home = home.path().string();
    }
    mz::fakes::TempDir home;
    fs::path scenarios;
    ScenarioEnvironment env;
    RecordingOpener opener;
};

TEST_F(FakeSteamHome, AMatchingNameInASteamLibraryDispatchesTheSteamLink)
{
    touch(scenarios / "Close Long Strafes.sce");
    // The request differs from the stem in case and in runs of spaces. Both sides are normalised
    // before they are compared, so "close   long strafes" still finds "Close Long Strafes".
    auto result = scenario_open("close   long strafes", env, opener);
    EXPECT_EQ(result.status, "scenario_dispatched");
    EXPECT_EQ(result.scenario_name, "Close Long Strafes");
    ASSERT_EQ(opener.links.size(), 1u);
    // The link carries the file's stem, not the typed text, with each space percent-encoded as
    // `%20`.
    EXPECT_EQ(opener.links[0], "steam://run/824270/?action=jump-to-scenario;name=Close%20Long%20Strafes;mode=challenge");
    EXPECT_EQ(to_json(result),
        R"({"status":"scenario_dispatched","scenario_name":"Close Long Strafes","display_name":"Close Long Strafes"})");

    // The same match with a refusing opener: only the status changes.
    opener.succeed = false;
    EXPECT_EQ(scenario_open("Close Long Strafes", env, opener).status, "deep_link_dispatch_failed");
}

TEST_F(FakeSteamHome, UnknownOrRefusedNamesAreUnmapped)
{
    touch(scenarios / "Tile Frenzy.sce");
    // A name with no file, an empty name, a 201-character name and a name holding a tab all come
    // back unmapped. The tab case fails even though `Tile Frenzy.sce` is present, so a tab in the
    // request is refused outright rather than folded into a space.
    for (std::string name : { std::string("Nothing Like It"), std::string(""), std::string(201, 'a'), std::string("Tile\tFrenzy") }) {
        auto result = scenario_open(name, env, opener);
        EXPECT_EQ(result.status, "scenario_unmapped") << name;
        EXPECT_FALSE(result.scenario_name);
    }
    EXPECT_TRUE(opener.links.empty());
    // An unmapped result writes `null` for both names.
    EXPECT_EQ(to_json(scenario_open("x", env, opener)), R"({"status":"scenario_unmapped","scenario_name":null,"display_name":null})");
}

TEST_F(FakeSteamHome, MatchingRulesPickTheShortestStemOfTheFirstFolderWithAMatch)
{
    // Two stems normalise to "tile frenzy": "tile   FRENZY" (13 characters) and "Tile  Frenzy"
    // (12). The shorter one wins, and the upper-case `.SCE` extension still counts.
    touch(scenarios / "tile   FRENZY.sce");
    touch(scenarios / "Tile  Frenzy.SCE");
    touch(scenarios / "x.sce.bak");
    touch(scenarios / ".sce");
    EXPECT_EQ(scenario_open("Tile Frenzy", env, opener).scenario_name, "Tile  Frenzy");

    mz::fakes::TempDir own;
    // This stem is longer than the Steam one, yet it is chosen: a set `scenarios_dir` is searched
    // first, and the first folder with any match decides before stem length is weighed.
    touch(own / "Tile      Frenzy.sce");
    env.scenarios_dir = own.path().string();
    EXPECT_EQ(scenario_open("Tile Frenzy", env, opener).scenario_name, "Tile      Frenzy");

    // A blank `scenarios_dir` is dropped, leaving only the Steam folder.
    env.scenarios_dir = "   ";
    EXPECT_EQ(candidate_scenario_dirs(env).size(), 1u);
    // "x.sce" would equal the stem of `x.sce.bak` if any extension counted. Coming back unmapped
    // shows that only files ending in `.sce` are read.
    EXPECT_EQ(scenario_open("x.sce", env, opener).status, "scenario_unmapped");
}

// The game installed directly in one Steam root (no extra library) at `root`, relative to the home.
fs::path install_game(const fs::path& steam_root)
{
    // The manifest has no `appid` key. Only `installdir` is needed to find the folder, as the
    // manifest cases in `SteamFiles` also show.
    fs::create_directories(steam_root / "steamapps");
    std::ofstream(steam_root / "steamapps" / "appmanifest_824270.acf") << "\"AppState\"\n{\n\t\"installdir\"\t\t\"FPSAimTrainer\"\n}\n";
    auto scenarios = steam_root / "steamapps" / "common" / "FPSAimTrainer" / "FPSAimTrainer" / "Saved" / "SaveGames" / "Scenarios";
    fs::create_directories(scenarios);
    return scenarios;
}

TEST(SteamLayouts, EveryLinuxInstallOfSteamIsSearched)
{
    struct Case {
        const char* layout;
        // Each layout builds its home so Steam sits in exactly one place, and returns the scenario
        // folder the search should reach.
        std::function<fs::path(const fs::path& home, ScenarioEnvironment& env)> make; // answers the scenario folder
    };
    const Case cases[] = {
        { "XDG_DATA_HOME",
            [](const fs::path& home, ScenarioEnvironment& env) {
                env.xdg_data_home = (home / "data").string();
                return install_game(home / "data" / "Steam");
            } },
        { "~/.steam/root link",
            [](const fs::path& home, ScenarioEnvironment&) {
                auto target = install_game(home / "elsewhere" / "steam");
                fs::create_directories(home / ".steam");
                // `.steam/root` points at a folder that no other layout rule would search.
                fs::create_directory_symlink(home / "elsewhere" / "steam", home / ".steam" / "root");
                return target;
            } },
        { "Flatpak .local/share",
            [](const fs::path& home, ScenarioEnvironment&) {
                return install_game(home / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
            } },
        { "Flatpak data",
            [](const fs::path& home, ScenarioEnvironment&) {
                return install_game(home / ".var/app/com.valvesoftware.Steam/data/Steam");
            } },
        { "Snap",
            [](const fs::path& home, ScenarioEnvironment&) { return install_game(home / "snap/steam/common/.local/share/Steam"); } },
        { "registry.vdf SteamPath",
            [](const fs::path& home, ScenarioEnvironment&) {
                auto target = install_game(home / "opt" / "my steam");
                fs::create_directories(home / ".steam");
                // `SteamPath` sits several groups deep in the file, and its value contains a
                // space.
                std::ofstream(home / ".steam" / "registry.vdf")
                    << "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n"
                       "\t\t\t{\n\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"SteamPath\"\t\t\""
                    << (home / "opt" / "my steam").string() << "\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
                return target;
            } },
        { "config.vdf BaseInstallFolder",
            [](const fs::path& home, ScenarioEnvironment&) {
                auto steam = home / ".local" / "share" / "Steam";
                fs::create_directories(steam / "config");
                // `BaseInstallFolder_1` names an extra library. The default Steam root under this
                // home holds no game.
                std::ofstream(steam / "config" / "config.vdf")
                    << "\"InstallConfigStore\"\n{\n\t\"Software\"\n\t{\n\t\t\"Valve\"\n\t\t{\n\t\t\t\"Steam\"\n\t\t\t{\n"
                       "\t\t\t\t\"BaseInstallFolder_1\"\t\t\""
                    << (home / "disk2" / "SteamLibrary").string() << "\"\n\t\t\t}\n\t\t}\n\t}\n}\n";
                return install_game(home / "disk2" / "SteamLibrary");
            } },
    };
    for (const auto& c : cases) {
        // A fresh home and environment for each layout, so no case can find another case's
        // install.
        mz::fakes::TempDir home;
        ScenarioEnvironment env;
        env.home = home.path().string();
        auto scenarios = c.make(home.path(), env);
        touch(scenarios / "Tile Frenzy.sce");
        RecordingOpener opener;
        auto result = scenario_open("tile frenzy", env, opener);
        EXPECT_EQ(result.status, "scenario_dispatched") << c.layout;
        auto dirs = candidate_scenario_dirs(env);
        // Exactly one folder: the layout was found, and it was not counted twice through some
        // other rule.
        ASSERT_EQ(dirs.size(), 1u) << c.layout;
        // `fs::equivalent` compares the real folders, because the found path may run through a
        // symlink.
        EXPECT_TRUE(fs::equivalent(dirs[0], scenarios)) << c.layout;
    }
}

TEST(SteamLayouts, AnInstallReachedThroughSeveralLinksIsSearchedOnce)
{
    mz::fakes::TempDir home;
    auto scenarios = install_game(home / ".local" / "share" / "Steam");
    fs::create_directories(home / ".steam");
    // One install reached three ways: two symlinks, plus a registry `SteamPath` that goes through
    // one of those links and ends in an extra "/". Comparing real folders reduces them to one.
    fs::create_directory_symlink(home / ".local" / "share" / "Steam", home / ".steam" / "steam");
    fs::create_directory_symlink(home / ".local" / "share" / "Steam", home / ".steam" / "root");
    std::ofstream(home / ".steam" / "registry.vdf") << "\"SteamPath\"\t\t\"" << (home / ".steam" / "steam").string() << "/\"\n";
    ScenarioEnvironment env;
    env.home = home.path().string();
    auto dirs = candidate_scenario_dirs(env);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(fs::equivalent(dirs[0], scenarios));
}

TEST(SteamLayouts, AManifestWhoseInstallFolderLeadsOutOfTheLibraryIsPassedOver)
{
    mz::fakes::TempDir home;
    auto library = home / ".local" / "share" / "Steam";
    install_game(library);
    touch(home / "elsewhere" / "FPSAimTrainer" / "Saved" / "SaveGames" / "Scenarios" / "Tile Frenzy.sce");
    ScenarioEnvironment env;
    env.home = home.path().string();
    // Three `installdir` values that lead to a real scenario folder outside the library: a
    // relative climb, a climb that first enters the game folder, and an absolute path. None of
    // them may be used.
    for (const auto& install : { std::string("../../../../../elsewhere"),
             std::string("FPSAimTrainer/../../../../../../elsewhere"), (home / "elsewhere").string() }) {
        // The manifest is rewritten on each round, so each value is tried alone.
        std::ofstream(library / "steamapps" / "appmanifest_824270.acf")
            << "\"AppState\"\n{\n\t\"installdir\"\t\t\"" << install << "\"\n}\n";
        RecordingOpener opener;
        EXPECT_EQ(scenario_open("Tile Frenzy", env, opener).status, "scenario_unmapped") << install;
        EXPECT_TRUE(candidate_scenario_dirs(env).empty()) << install;
    }
}

TEST(SteamFiles, FoldersNamedInTheirText)
{
    using namespace mz::scenario_launch::steam;
    // The C++ literal holds two backslashes, which the file format reads back as one. Only `path`
    // values are collected, so the `"x" "/"` pair yields nothing.
    EXPECT_EQ(library_folders("\"libraryfolders\" { \"0\" { \"path\" \"/games/a\\\\b\" \"label\" \"\" \"x\" \"/\" } }"),
        std::vector<std::string> { "/games/a\\b" });
    // A relative `SteamPath` is dropped, and a trailing string with no key is ignored.
    EXPECT_EQ(registry_steam_paths("\"SteamPath\" \"relative\" \"SteamPath\" \"/opt/steam\" \"/not/a/value\""),
        std::vector<std::string> { "/opt/steam" });
    // A `BaseInstallFolder` key with no value yields nothing.
    EXPECT_EQ(base_install_folders("\"BaseInstallFolder_1\" \"/mnt/one\" \"BaseInstallFolder_2\""),
        std::vector<std::string> { "/mnt/one" });
    EXPECT_TRUE(library_folders("\"path\" \"/games/\xff\"").empty()) << "a text that is not UTF-8 names nothing";

    const fs::path library = "/games/lib";
    const auto game = [&](const char* install) {
        return library / "steamapps" / "common" / install / "FPSAimTrainer/Saved/SaveGames/Scenarios";
    };
    // An empty `installdir` is accepted and gives `common/` plus the rest of the path. A key with
    // no value, a missing key, an absolute path, "..", or a value that is not UTF-8 gives no
    // folder.
    const struct {
        const char* manifest;
        std::optional<fs::path> dir;
    } cases[] = {
        { "\"AppState\" { \"appid\" \"824270\" \"installdir\" \"FPSAimTrainer\" }", game("FPSAimTrainer") },
        { "\"installdir\" \"\"", game("") },
        { "\"installdir\"", std::nullopt },
        { "\"appid\" \"824270\"", std::nullopt },
        { "\"installdir\" \"/etc\"", std::nullopt },
        { "\"installdir\" \"..\"", std::nullopt },
        { "\"installdir\" \"Game\xff\"", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(scenario_dir_of_manifest(c.manifest, library), c.dir) << c.manifest;
}

// A stand-in for xdg-open: records its process id, then does what `body` says.
fs::path fake_opener(const fs::path& folder, const std::string& body)
{
    // The script writes its own process id (`$$`) and its first argument to files, then runs
    // `body`. `owner_all` makes it executable.
    auto script = folder / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << (folder / "pid").string() << "'\necho \"$1\" > '"
                          << (folder / "link").string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::string read_all(const fs::path& file)
{
    std::ifstream in(file);
    std::string text;
    // Reads only the first line. A file that is missing or not yet written gives an empty string,
    // and the polling loop below relies on that.
    std::getline(in, text);
    return text;
}

TEST(XdgOpenerHandOff, AnOpenerWaitingOnSteamIsLeftRunningAndTheLaunchCountsAsDispatched)
{
    mz::fakes::TempDir dir;
    auto script = fake_opener(dir.path(), "sleep 30");
    XdgOpener opener(script, std::chrono::milliseconds(500));
    auto started = std::chrono::steady_clock::now();
    // When the opener is still running after the wait, the launch is counted as dispatched.
    EXPECT_TRUE(opener.open("steam://run/824270"));
    // Far below the opener's 30 s: only the short wait passed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Polls for up to 500 × 10 ms for the script to write its pid.
    for (int i = 0; i < 500 && read_all(dir / "pid").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t pid = std::stoi(read_all(dir / "pid"));
    // Sleeps past the 500 ms wait, so any kill at the timeout would already have happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Signal 0 sends nothing; it only checks that the process still exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the opener was killed";
    // A process whose session id equals its pid leads a session of its own, apart from this
    // test's.
    EXPECT_EQ(::getsid(pid), pid) << "the opener runs in a session of its own";
    EXPECT_EQ(read_all(dir / "link"), "steam://run/824270");
    ::kill(pid, SIGKILL);
}

TEST(XdgOpenerHandOff, AnOpenerThatEndsWithinTheWaitDecides)
{
    mz::fakes::TempDir dir;
    // When the opener ends within the wait, its exit status decides: 0 gives true, 3 gives false,
    // and a missing opener gives false.
    EXPECT_TRUE(XdgOpener(fake_opener(dir.path(), "exit 0"), std::chrono::seconds(60)).open("steam://x"));
    EXPECT_FALSE(XdgOpener(fake_opener(dir.path(), "exit 3"), std::chrono::seconds(60)).open("steam://x"));
    EXPECT_FALSE(XdgOpener(dir / "missing-opener", std::chrono::seconds(60)).open("steam://x"));
}

TEST(ScenarioNames, NormalisationAndEncoding)
{
    // The ideographic space U+3000 counts as whitespace. Outer whitespace, including the newline,
    // is trimmed, and case is folded.
    EXPECT_EQ(normalize_scenario_name("  Tile\u3000FRENZY\n"), "tile frenzy");
    // Case folding also covers letters outside ASCII.
    EXPECT_EQ(normalize_scenario_name("ÉCLAIR Ω"), "éclair ω");
    // Letters, "-", ".", "_" and "~" are kept as they are. "/" and the space are encoded, and "é"
    // becomes its two UTF-8 bytes.
    EXPECT_EQ(percent_encode_text("é a-b.c_d~e/f"), "%C3%A9%20a-b.c_d~e%2Ff");
}

} // namespace
