#include "shell/update_install.hpp"

#include "fakes/temp_dir.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace mz::shell {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text, bool executable = false)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable)
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

const std::string kManifest = "install-manifest.txt";

// An install folder as `cmake --install` lays it out, with its manifest; `program` empty leaves the
// program out (still listed).
void lay_out_install(const fs::path& folder, const std::string& program, bool with_manifest = true)
{
    fs::create_directories(folder / "runtime");
    write_text(folder / "share" / "applications" / "mirelo-zandit.desktop", "[Desktop Entry]\n");
    if (!program.empty())
        write_text(folder / std::string(kExecutableName), program, true);
    if (with_manifest)
        write_text(folder / kManifest,
            "mirelo-zandit-desktop install manifest 1\nmirelo-zandit-desktop\nruntime/\nshare/\nshare/applications/\n"
            "share/applications/mirelo-zandit.desktop\n");
}

enum class Layout { Release, NoEnclosingFolder, TwoFolders, NoManifest };

// A release archive whose program is `program` (nothing when empty).
std::string archive_of(const fs::path& work, const std::string& program, Layout layout = Layout::Release)
{
    auto tree = work / "tree";
    fs::remove_all(tree);
    auto top = tree / "mirelo-zandit-desktop-2.0.0";
    lay_out_install(top, program, layout != Layout::NoManifest);
    if (layout == Layout::TwoFolders)
        fs::create_directories(tree / "other");
    auto archive = work / "release.tar.gz";
    auto from = layout == Layout::NoEnclosingFolder ? top : tree;
    std::string command = "tar -czf '" + archive.string() + "' -C '" + from.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_text(archive);
}

// Every entry below `folder`: files with their contents, folders with "/", links with "->" and the target.
std::map<std::string, std::string> tree_of(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        auto name = it->path().lexically_relative(folder).string();
        if (it->is_symlink())
            entries[name] = "->" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            entries[name] = "/";
        else
            entries[name] = read_text(it->path());
    }
    return entries;
}

struct Installed : ::testing::Test {
    fakes::TempDir work;
    fs::path parent = work / "opt";
    fs::path install = parent / "mirelo-zandit";
    fs::path elsewhere = work / "elsewhere"; // the user's, outside the install
    void SetUp() override
    {
        lay_out_install(install, "#!/bin/sh\necho 1.0.0\n");
        write_text(elsewhere / "runtime" / "notes.txt", "the user's notes");
    }
    std::string program() { return read_text(install / std::string(kExecutableName)); }
    // Nothing of an update left beside the install.
    std::vector<std::string> beside()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(parent))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The user's own things: a file, an empty folder and a link to a folder of theirs.
    void add_users_things(const fs::path& folder)
    {
        write_text(folder / "statement.pdf", "%PDF-1.7 the user's");
        fs::create_directories(folder / "empty");
        fs::create_directory_symlink(elsewhere, folder / "linked");
    }
};

TEST_F(Installed, AVerifiedArchiveReplacesTheFolderAndTheOldOneGoesAtTheNextStart)
{
    auto archive = archive_of(work.path(), "#!/bin/sh\necho 2.0.0\n");
    ASSERT_TRUE(install_update_archive(archive, install));
    EXPECT_EQ(program(), "#!/bin/sh\necho 2.0.0\n");
    EXPECT_EQ(::access((install / std::string(kExecutableName)).c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_directory(install / "runtime"));
    EXPECT_TRUE(holds_only_its_install(install));
    EXPECT_EQ(beside(), (std::vector<std::string> { ".mirelo-zandit.old", "mirelo-zandit" }));
    EXPECT_EQ(read_text(parent / ".mirelo-zandit.old" / std::string(kExecutableName)), "#!/bin/sh\necho 1.0.0\n");
    remove_previous_install(install);
    EXPECT_EQ(beside(), (std::vector<std::string> { "mirelo-zandit" }));
}

TEST_F(Installed, ABrokenArchiveReplacesNothing)
{
    struct Case {
        const char* name;
        std::string archive;
        const char* error;
    };
    auto good = archive_of(work.path(), "#!/bin/sh\necho 2.0.0\n");
    auto damaged = good;
    damaged[damaged.size() / 2] ^= 0x5a;
    const char* not_a_release = "the update is not a release archive: it must hold one folder mirelo-zandit-desktop-<version>";
    const Case cases[] = {
        { "damaged", damaged, "the update could not be unpacked: the archive is damaged" },
        { "not an archive", "plain text", "the update could not be unpacked: the archive is damaged" },
        { "no program", archive_of(work.path(), ""), "the update does not hold the program" },
        { "no enclosing folder", archive_of(work.path(), "#!/bin/sh\n", Layout::NoEnclosingFolder), not_a_release },
        { "two folders", archive_of(work.path(), "#!/bin/sh\n", Layout::TwoFolders), not_a_release },
        { "no manifest", archive_of(work.path(), "#!/bin/sh\n", Layout::NoManifest), "the update does not list the files it installs" },
    };
    for (const auto& c : cases) {
        auto installed = install_update_archive(c.archive, install);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), c.error) << c.name;
        EXPECT_EQ(program(), "#!/bin/sh\necho 1.0.0\n") << c.name;
        EXPECT_EQ(beside(), (std::vector<std::string> { "mirelo-zandit" })) << c.name;
    }
}

TEST_F(Installed, AFolderTheUserDoesNotOwnOrThatIsReadOnlyIsLeftToTheSystem)
{
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec;
    struct Case {
        const char* name;
        std::function<void()> lock;
    };
    const Case cases[] = {
        // As root the folder is given away; as anyone else its parent is made read-only.
        { "another user's",
            [&] {
                if (::chown(install.c_str(), 65534, 65534) != 0)
                    fs::permissions(parent, fs::perms::owner_read | fs::perms::owner_exec);
            } },
        // Refused also for root, whom the mode does not stop.
        { "read-only", [&] { fs::permissions(install, read_only); } },
    };
    auto archive = archive_of(work.path(), "#!/bin/sh\necho 2.0.0\n");
    for (const auto& c : cases) {
        c.lock();
        auto installed = install_update_archive(archive, install);
        fs::permissions(parent, fs::perms::owner_all);
        fs::permissions(install, fs::perms::owner_all);
        (void)::chown(install.c_str(), ::geteuid(), ::getegid());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), kInstalledBySystem) << c.name;
        EXPECT_EQ(program(), "#!/bin/sh\necho 1.0.0\n") << c.name;
        EXPECT_EQ(beside(), (std::vector<std::string> { "mirelo-zandit" })) << c.name;
    }
}

// The release's contents unpacked straight into a downloads folder, or the user's things put into the
// program's folder: the folder is not the program's alone, so it is neither swapped nor later removed.
TEST_F(Installed, AFolderHoldingWhatTheProgramDidNotInstallIsNeverReplaced)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        { "no manifest (unpacked into the user's folder)",
            [&] {
                fs::remove(install / kManifest);
                add_users_things(install);
            } },
        { "the user's things beside the listed files", [&] { add_users_things(install); } },
        { "the user's file in a listed folder", [&] { write_text(install / "runtime" / "mine.txt", "mine"); } },
        { "a link in place of a listed folder",
            [&] {
                fs::remove_all(install / "runtime");
                fs::create_directory_symlink(elsewhere / "runtime", install / "runtime");
            } },
        { "another manifest header", [&] { write_text(install / kManifest, "# files\nmirelo-zandit-desktop\n"); } },
    };
    auto archive = archive_of(work.path(), "#!/bin/sh\necho 2.0.0\n");
    for (const auto& c : cases) {
        fs::remove_all(install);
        lay_out_install(install, "#!/bin/sh\necho 1.0.0\n");
        c.arrange();
        auto before = tree_of(install);
        auto outside = tree_of(elsewhere);
        auto installed = install_update_archive(archive, install);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error(), kNotItsOwnFolder) << c.name;
        remove_previous_install(install); // the next start
        EXPECT_EQ(tree_of(install), before) << c.name;
        EXPECT_EQ(tree_of(elsewhere), outside) << c.name;
        EXPECT_EQ(beside(), (std::vector<std::string> { "mirelo-zandit" })) << c.name;
    }
}

// A download killed midway leaves its workspace (the package so far, maybe a part unpacked); the next
// update removes it, and nothing else that merely shares the name's start, nor anything in use.
TEST_F(Installed, AWorkspaceLeftByAKilledUpdateGoesAtTheNextUpdateAndNothingElseDoes)
{
    auto left = parent / ".mirelo-zandit.update-Ab12Cd";
    write_text(left / "package.tar.gz", "the first 40 MiB");
    write_text(left / "unpacked" / "mirelo-zandit-desktop-2.0.0" / "runtime" / "part", "part");
    fs::create_directory_symlink(elsewhere, left / "unpacked" / "mirelo-zandit-desktop-2.0.0" / "linked");
    auto empty_left = parent / ".mirelo-zandit.update-Zz9876";
    fs::create_directories(empty_left);
    // The user's things of such names: a folder holding a file of theirs, a link, a longer name.
    auto users = parent / ".mirelo-zandit.update-Us3rXx";
    write_text(users / "package.tar.gz", "the user's");
    write_text(users / "mine.txt", "mine");
    write_text(elsewhere / "downloads" / "package.tar.gz", "the user's download");
    fs::create_directory_symlink(elsewhere / "downloads", parent / ".mirelo-zandit.update-Link01");
    fs::create_directories(parent / ".mirelo-zandit.update-notes-2024");
    auto outside = tree_of(elsewhere);

    auto workspace = prepare_update(install);
    ASSERT_TRUE(workspace) << workspace.error();
    // A second update meanwhile leaves the first one's workspace alone.
    write_text(workspace->package(), "arriving");
    auto second = prepare_update(install);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_text(workspace->package()), "arriving");

    auto names = beside();
    EXPECT_EQ(std::count(names.begin(), names.end(), left.filename().string()), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), empty_left.filename().string()), 0);
    for (const auto* kept :
        { ".mirelo-zandit.update-Us3rXx", ".mirelo-zandit.update-Link01", ".mirelo-zandit.update-notes-2024", "mirelo-zandit" })
        EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
    EXPECT_EQ(tree_of(users), (std::map<std::string, std::string> { { "mine.txt", "mine" }, { "package.tar.gz", "the user's" } }));
    EXPECT_EQ(tree_of(elsewhere), outside);
    EXPECT_TRUE(holds_only_its_install(install));
}

// At the start, a workspace is taken only beside a folder an update could have run for.
TEST_F(Installed, AtTheStartAWorkspaceIsTakenOnlyBesideTheProgramsOwnFolder)
{
    auto left = parent / ".mirelo-zandit.update-Ab12Cd";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool removed;
    };
    const Case cases[] = {
        { "the user's things in the install folder", [&] { add_users_things(install); }, false },
        { "its own install",
            [&] {
                fs::remove_all(install);
                lay_out_install(install, "#!/bin/sh\necho 1.0.0\n");
            },
            true },
    };
    for (const auto& c : cases) {
        write_text(left / "package.tar.gz", "the first 40 MiB");
        c.arrange();
        auto removed = remove_left_update_workspaces(install);
        EXPECT_EQ(removed, c.removed ? std::vector<fs::path> { left } : std::vector<fs::path> {}) << c.name;
        EXPECT_EQ(fs::exists(left), !c.removed) << c.name;
    }
}

// What sits in the previous folder at the next start beyond its listed files stays, and so does the
// folder with its mark; a link met there is never followed.
TEST_F(Installed, TheCleanUpRemovesOnlyWhatThePreviousInstallListed)
{
    auto archive = archive_of(work.path(), "#!/bin/sh\necho 2.0.0\n");
    ASSERT_TRUE(install_update_archive(archive, install));
    auto old = parent / ".mirelo-zandit.old";
    add_users_things(old / "share");
    // A listed folder replaced by a link to the user's folder holding a file of a listed name.
    fs::remove_all(old / "runtime");
    write_text(elsewhere / "runtime" / "mirelo-zandit-desktop", "the user's, named as the program");
    fs::create_directory_symlink(elsewhere / "runtime", old / "runtime");
    auto outside = tree_of(elsewhere);
    remove_previous_install(install);
    EXPECT_EQ(tree_of(old),
        (std::map<std::string, std::string> { { kManifest, read_text(install / kManifest) }, { "share", "/" },
            { "share/empty", "/" }, { "share/linked", "->" + elsewhere.string() },
            { "share/statement.pdf", "%PDF-1.7 the user's" }, { "runtime", "->" + (elsewhere / "runtime").string() } }));
    EXPECT_EQ(tree_of(elsewhere), outside);
    // Such a folder is in the way of the next update, which then replaces nothing.
    auto next = install_update_archive(archive, install);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "the update could not be installed: " + old.string() + " is in the way");
    EXPECT_EQ(program(), "#!/bin/sh\necho 2.0.0\n");
}

} // namespace
} // namespace mz::shell
