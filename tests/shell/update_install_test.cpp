#include "shell/update_install.hpp"

#include "fakes/temp_dir.hpp"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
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

// A release archive of an install tree whose program is `program` (nothing when empty).
std::string archive_of(const fs::path& work, const std::string& program)
{
    auto tree = work / "tree";
    fs::remove_all(tree);
    fs::create_directories(tree / "runtime");
    write_text(tree / "share" / "applications" / "mirelo-zandit.desktop", "[Desktop Entry]\n");
    if (!program.empty())
        write_text(tree / std::string(kExecutableName), program, true);
    auto archive = work / "release.tar.gz";
    std::string command = "tar -czf '" + archive.string() + "' -C '" + tree.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_text(archive);
}

struct Installed : ::testing::Test {
    fakes::TempDir work;
    fs::path parent = work / "opt";
    fs::path install = parent / "mirelo-zandit";
    void SetUp() override { write_text(install / std::string(kExecutableName), "#!/bin/sh\necho 1.0.0\n", true); }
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
};

TEST_F(Installed, AVerifiedArchiveReplacesTheFolderAndTheOldOneGoesAtTheNextStart)
{
    auto archive = archive_of(work.path(), "#!/bin/sh\necho 2.0.0\n");
    ASSERT_TRUE(install_update_archive(archive, install));
    EXPECT_EQ(program(), "#!/bin/sh\necho 2.0.0\n");
    EXPECT_EQ(::access((install / std::string(kExecutableName)).c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_directory(install / "runtime"));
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
    const Case cases[] = {
        { "damaged", damaged, "the update could not be unpacked: the archive is damaged" },
        { "not an archive", "plain text", "the update could not be unpacked: the archive is damaged" },
        { "no program", archive_of(work.path(), ""), "the update does not hold the program" },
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
        { "another user's", [&] {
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

} // namespace
} // namespace mz::shell
