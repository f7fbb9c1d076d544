#include "scenario_launch/scenario_launch.hpp"

#include "fakes/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace mz::scenario_launch;
namespace fs = std::filesystem;

class RecordingOpener final : public LinkOpener {
public:
    bool open(const std::string& link) override
    {
        links.push_back(link);
        return succeed;
    }
    std::vector<std::string> links;
    bool succeed = true;
};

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
        std::ofstream(steam / "steamapps" / "libraryfolders.vdf")
            << "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" << steam.string() << "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\""
            << library.string() << "\"\n\t}\n}\n";
        fs::create_directories(library / "steamapps");
        std::ofstream(library / "steamapps" / "appmanifest_824270.acf")
            << "\"AppState\"\n{\n\t\"appid\"\t\t\"824270\"\n\t\"installdir\"\t\t\"FPSAimTrainer\"\n}\n";
        scenarios = library / "steamapps" / "common" / "FPSAimTrainer" / "FPSAimTrainer" / "Saved" / "SaveGames" / "Scenarios";
        fs::create_directories(scenarios);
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
    auto result = scenario_open("close   long strafes", env, opener);
    EXPECT_EQ(result.status, "scenario_dispatched");
    EXPECT_EQ(result.scenario_name, "Close Long Strafes");
    ASSERT_EQ(opener.links.size(), 1u);
    EXPECT_EQ(opener.links[0], "steam://run/824270/?action=jump-to-scenario;name=Close%20Long%20Strafes;mode=challenge");
    EXPECT_EQ(to_json(result), R"({"status":"scenario_dispatched","scenario_name":"Close Long Strafes","display_name":"Close Long Strafes"})");

    opener.succeed = false;
    EXPECT_EQ(scenario_open("Close Long Strafes", env, opener).status, "deep_link_dispatch_failed");
}

TEST_F(FakeSteamHome, UnknownOrRefusedNamesAreUnmapped)
{
    touch(scenarios / "Tile Frenzy.sce");
    for (std::string name : { std::string("Nothing Like It"), std::string(""), std::string(201, 'a'), std::string("Tile\tFrenzy") }) {
        auto result = scenario_open(name, env, opener);
        EXPECT_EQ(result.status, "scenario_unmapped") << name;
        EXPECT_FALSE(result.scenario_name);
    }
    EXPECT_TRUE(opener.links.empty());
    EXPECT_EQ(to_json(scenario_open("x", env, opener)), R"({"status":"scenario_unmapped","scenario_name":null,"display_name":null})");
}

TEST_F(FakeSteamHome, MatchingRulesPickTheShortestStemOfTheFirstFolderWithAMatch)
{
    touch(scenarios / "tile   FRENZY.sce");
    touch(scenarios / "Tile  Frenzy.SCE");
    touch(scenarios / "x.sce.bak");
    touch(scenarios / ".sce");
    EXPECT_EQ(scenario_open("Tile Frenzy", env, opener).scenario_name, "Tile  Frenzy");

    mz::fakes::TempDir own;
    touch(own / "Tile      Frenzy.sce");
    env.scenarios_dir = own.path().string();
    EXPECT_EQ(scenario_open("Tile Frenzy", env, opener).scenario_name, "Tile      Frenzy");

    env.scenarios_dir = "   ";
    EXPECT_EQ(candidate_scenario_dirs(env).size(), 1u);
    EXPECT_EQ(scenario_open("x.sce", env, opener).status, "scenario_unmapped");
}

TEST(ScenarioNames, NormalisationAndEncoding)
{
    EXPECT_EQ(normalize_scenario_name("  Tile\u3000FRENZY\n"), "tile frenzy");
    EXPECT_EQ(normalize_scenario_name("ÉCLAIR Ω"), "éclair ω");
    EXPECT_EQ(percent_encode_text("é a-b.c_d~e/f"), "%C3%A9%20a-b.c_d~e%2Ff");
}

} // namespace
