#include "shell/deep_link_registration.hpp"

#include "fakes/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace mz::shell {
namespace {

// The Exec value read back as the desktop-entry format says a reader does: string escapes first, then
// the quoted first argument.
std::string first_exec_argument(const std::string& entry)
{
    auto at = entry.find("\nExec=");
    auto end = entry.find('\n', at + 1);
    std::string raw = entry.substr(at + 6, end - at - 6), value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            value += raw[i];
            continue;
        }
        char e = raw[++i];
        value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == 's' ? ' ' : e;
    }
    EXPECT_EQ(value.front(), '"');
    std::string argument;
    for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\')
            ++i;
        else if (value[i] == '%')
            ++i; // "%%" is one percent sign
        argument += value[i];
    }
    return argument;
}

TEST(LauncherEntry, EveryPathReadsBackExactlyAndAddsNoLine)
{
    const std::string paths[] = {
        "/opt/mirelo zandit/mirelo-zandit",
        "/home/u/new\nExec=evil/mirelo-zandit",
        "/home/u/cr\rhere/mirelo-zandit",
        "/home/u/100%u/%f/mirelo-zandit",
        "/home/u/\"quoted\"/mirelo-zandit",
        "/home/u/back\\slash/mirelo-zandit",
        "/home/u/$HOME`id`/mirelo-zandit",
        "/home/u/tab\there/\xE4\xB8\xAD\xE6\x96\x87/mirelo-zandit",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto entry = deep_link_desktop_entry(path);
        ASSERT_TRUE(entry) << entry.error();
        // Eleven lines, one Exec key, whatever the path holds.
        EXPECT_EQ(std::count(entry->begin(), entry->end(), '\n'), 10);
        EXPECT_EQ(entry->find("\nExec="), entry->rfind("\nExec="));
        EXPECT_EQ(entry->find('\r'), std::string::npos);
        EXPECT_EQ(first_exec_argument(*entry), path);
        EXPECT_TRUE(entry->find("\" %u\n") != std::string::npos);
    }
}

TEST(LauncherEntry, PathsTheFormatCannotHoldAreRefused)
{
    for (std::string path : { std::string("/home/u/bell\a/x"), std::string("/home/u/nul\0/x", 14), std::string("/home/u/\xFF/x"),
             std::string("/home/u/del\x7F/x") }) {
        auto entry = deep_link_desktop_entry(path);
        EXPECT_FALSE(entry) << path;
    }
    DeepLinkRegistration registration { "/nonexistent/applications", "/home/u/\xFF/x" };
    EXPECT_FALSE(register_deep_link(registration));
}

TEST(LauncherEntry, TheEntryPassesTheDesktopFileValidator)
{
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed (Debian desktop-file-utils)";
    fakes::TempDir dir;
    for (const std::string path : { "/opt/mirelo zandit/mirelo-zandit", "/home/u/a\nb\\c\"d%e$f/mirelo-zandit" }) {
        SCOPED_TRACE(path);
        auto file = dir / "mirelo-zandit.desktop";
        std::ofstream(file) << *deep_link_desktop_entry(path);
        auto command = "desktop-file-validate '" + file.string() + "' > '" + (dir / "out.txt").string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream out(dir / "out.txt");
        std::string report((std::istreambuf_iterator<char>(out)), {});
        // Hints (such as two main categories) are advice, not faults of the format.
        EXPECT_EQ(report.find("error:"), std::string::npos) << report;
        EXPECT_EQ(report.find("warning:"), std::string::npos) << report;
    }
}

} // namespace
} // namespace mz::shell
