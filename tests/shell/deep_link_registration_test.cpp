/*
 * Checks the desktop entry that registers the program as the handler of its link scheme, and the
 * step that makes that entry the default in `mimeapps.list`. The Exec line is read back by the
 * rules of the desktop-entry format, so any path must return unchanged and must not add lines.
 * Paths the format cannot hold must be refused. When `desktop-file-validate` and `xdg-mime` are
 * installed, they are run on the written files so outside tools confirm the result. The list tests
 * check that the user's other lines survive, that an older handler of the scheme is replaced, and
 * that an unreadable list is left untouched with an error naming it.
 */
#include "shell/deep_link_registration.hpp"

#include "fakes/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

namespace mz::shell {
namespace {

// The Exec value read back as the desktop-entry format says a reader does: string escapes first, then
// the quoted first argument.
std::string first_exec_argument(const std::string& entry)
{
    // Takes the first Exec key found at the start of a line. The entry is assumed to hold one.
    auto at = entry.find("\nExec=");
    auto end = entry.find('\n', at + 1);
    // `raw` is the text after "Exec=" (six characters counting the newline before it) up to the
    // end of that line.
    std::string raw = entry.substr(at + 6, end - at - 6), value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // First pass, the string escapes. A lone backslash at the very end is kept as it is.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            value += raw[i];
            continue;
        }
        char e = raw[++i];
        // `\s` is a space. Any other escaped character stands for itself, so a doubled backslash
        // becomes one.
        value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == 's' ? ' ' : e;
    }
    EXPECT_EQ(value.front(), '"');
    std::string argument;
    // Second pass, inside the quotes. A backslash takes the next character literally, and reading
    // stops at the first unescaped quote.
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
    // Paths holding a newline followed by "Exec=", a carriage return, percent field codes, quotes,
    // a backslash, shell characters, a tab, and bytes outside ASCII.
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
        // Equal first and last positions mean the path added no second Exec key.
        EXPECT_EQ(entry->find("\nExec="), entry->rfind("\nExec="));
        EXPECT_EQ(entry->find('\r'), std::string::npos);
        EXPECT_EQ(first_exec_argument(*entry), path);
        // The quoted path is followed by the `%u` field code, which receives the link.
        EXPECT_TRUE(entry->find("\" %u\n") != std::string::npos);
    }
}

TEST(LauncherEntry, PathsTheFormatCannotHoldAreRefused)
{
    // A bell, a NUL (the explicit length 14 keeps the zero byte in the string), the byte 0xFF, and
    // DEL.
    for (std::string path : { std::string("/home/u/bell\a/x"), std::string("/home/u/nul\0/x", 14), std::string("/home/u/\xFF/x"),
             std::string("/home/u/del\x7F/x") }) {
        auto entry = deep_link_desktop_entry(path);
        EXPECT_FALSE(entry) << path;
    }
    DeepLinkRegistration registration { "/nonexistent/applications", "/home/u/\xFF/x" };
    // `register_deep_link` also fails for such a path.
    EXPECT_FALSE(register_deep_link(registration));
}

TEST(LauncherEntry, TheEntryPassesTheDesktopFileValidator)
{
    // The validator is optional, so the test is skipped when it is not installed.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "desktop-file-validate is not installed (Debian desktop-file-utils)";
    fakes::TempDir dir;
    // The second path packs a newline, a backslash, a quote, a percent sign and a dollar sign into
    // one.
    for (const std::string path : { "/opt/mirelo zandit/mirelo-zandit", "/home/u/a\nb\\c\"d%e$f/mirelo-zandit" }) {
        SCOPED_TRACE(path);
        auto file = dir / "mirelo-zandit.desktop";
        std::ofstream(file) << *deep_link_desktop_entry(path);
        // The report goes to a file so it can be searched for the `error:` and `warning:` markers.
        auto command = "desktop-file-validate '" + file.string() + "' > '" + (dir / "out.txt").string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream out(dir / "out.txt");
        std::string report((std::istreambuf_iterator<char>(out)), {});
        // Hints (such as two main categories) are advice, not faults of the format.
        EXPECT_EQ(report.find("error:"), std::string::npos) << report;
        EXPECT_EQ(report.find("warning:"), std::string::npos) << report;
    }
}

std::string read_text(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(SchemeHandler, RegistrationMakesTheEntryTheDefaultAndKeepsTheUsersOtherChoices)
{
    const std::string ours = "x-scheme-handler/mirelozandit=mirelo-zandit.desktop";
    struct Case {
        const char* name;
        std::optional<std::string> before; // mimeapps.list before, none: no file (nor folder)
        std::vector<std::string> kept; // lines still there after
    };
    const Case cases[] = {
        { "fresh home", std::nullopt, {} },
        { "other defaults, a comment and another group",
            "# mine\n[Default Applications]\nx-scheme-handler/https=browser.desktop\n\n[Added Associations]\ntext/plain=editor.desktop;\n",
            { "# mine", "x-scheme-handler/https=browser.desktop", "[Added Associations]", "text/plain=editor.desktop;" } },
        { "an older handler of the scheme", "[Default Applications]\nx-scheme-handler/mirelozandit=old.desktop\n", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::TempDir dir;
        // The applications folder, the executable path and the config folder. In the fresh-home
        // case, registration has to create the config folder itself.
        DeepLinkRegistration registration { dir / "data" / "applications", "/opt/mirelo zandit/mirelo-zandit", dir / "config" };
        if (c.before) {
            std::filesystem::create_directories(registration.config_dir);
            std::ofstream(registration.config_dir / "mimeapps.list") << *c.before;
        }
        ASSERT_TRUE(register_deep_link(registration));
        EXPECT_EQ(deep_link_is_registered(registration), true);
        auto list = read_text(registration.config_dir / "mimeapps.list");
        EXPECT_NE(list.find("[Default Applications]\n"), std::string::npos) << list;
        EXPECT_NE(list.find(ours + "\n"), std::string::npos) << list;
        // The older handler's line is replaced, not kept beside the new one.
        EXPECT_EQ(list.find("old.desktop"), std::string::npos) << list;
        for (const auto& line : c.kept)
            EXPECT_NE(list.find(line + "\n"), std::string::npos) << line << " in\n" << list;
        // The desktop's own tool reads the choice back.
        if (std::system("command -v xdg-mime >/dev/null 2>&1") == 0) {
            // Unsetting the desktop-session variables makes `xdg-mime` take its generic route, so
            // it reads only the given XDG folders.
            auto command = "env -u XDG_CURRENT_DESKTOP -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID XDG_CONFIG_HOME='"
                + registration.config_dir.string() + "' XDG_DATA_HOME='" + (dir / "data").string()
                + "' xdg-mime query default x-scheme-handler/mirelozandit > '" + (dir / "out.txt").string() + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
            EXPECT_EQ(read_text(dir / "out.txt"), "mirelo-zandit.desktop\n");
        }
    }
}

TEST(SchemeHandler, AListItCannotReadIsLeftAsItIs)
{
    fakes::TempDir dir;
    DeepLinkRegistration registration { dir / "applications", "/opt/mirelo-zandit", dir / "config" };
    std::filesystem::create_directories(registration.config_dir);
    // The group header has no closing bracket, so the file cannot be parsed.
    const std::string broken = "not a key file\n[Default Applications\n";
    std::ofstream(registration.config_dir / "mimeapps.list") << broken;
    auto done = register_deep_link(registration);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("mimeapps.list"), std::string::npos) << done.error();
    // The file is unchanged, byte for byte.
    EXPECT_EQ(read_text(registration.config_dir / "mimeapps.list"), broken);
}

} // namespace
} // namespace mz::shell
