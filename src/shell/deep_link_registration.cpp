#include "shell/deep_link_registration.hpp"

#include "lib/atomic_file.hpp"
#include "lib/text.hpp"
#include <cstdlib>
#include <fstream>
#include <glib.h>
#include <memory>
#include <sstream>

namespace mz::shell {
namespace fs = std::filesystem;

namespace {
constexpr const char* kEntryName = "mirelo-zandit.desktop";
constexpr const char* kDefaultsGroup = "Default Applications";
constexpr const char* kSchemeType = "x-scheme-handler/mirelozandit";

// The default handler as desktops read it: the user's mimeapps.list, edited in place (its other
// entries, comments and groups kept) and replaced atomically. This is what xdg-mime writes, without
// a shell script that costs most of a second on the first launch.
std::expected<void, std::string> make_default_scheme_handler(const fs::path& config_dir)
{
    if (config_dir.empty())
        return std::unexpected(std::string("no user configuration folder"));
    const fs::path list = config_dir / "mimeapps.list";
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), &g_key_file_free);
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file.get(), list.c_str(),
            GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), &error)) {
        const bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        std::string text = error->message;
        g_error_free(error);
        // A file we cannot read is the user's: left alone rather than replaced.
        if (!missing)
            return std::unexpected("mimeapps.list cannot be read: " + text);
    }
    g_key_file_set_string(file.get(), kDefaultsGroup, kSchemeType, kEntryName);
    gsize length = 0;
    std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(file.get(), &length, nullptr), &g_free);
    std::error_code ec;
    fs::create_directories(config_dir, ec);
    if (ec)
        return std::unexpected(ec.message());
    if (auto written = write_file_atomically(list, std::string_view(data.get(), length)); !written)
        return std::unexpected(written.error().text());
    return {};
}

// The executable as the first argument of an Exec value. Two layers, innermost first: the argument is
// quoted, with '"', '`', '$' and '\' escaped by a backslash and '%' doubled (a field code otherwise);
// then the value is a string, whose own escapes turn each backslash into two and write line feed,
// carriage return and tab as \n, \r and \t. A path that is not UTF-8 or holds any other control
// character has no form the format allows, and is refused.
std::expected<std::string, std::string> quoted_exec(const fs::path& executable)
{
    const std::string& path = executable.native();
    if (!is_valid_utf8(path))
        return std::unexpected(std::string("the executable path is not valid UTF-8"));
    std::string quoted = "\"";
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7F)
            return std::unexpected(std::string("the executable path holds a control character"));
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        else if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\r': value += "\\r"; break;
        case '\t': value += "\\t"; break;
        default: value += c;
        }
    }
    return value;
}
} // namespace

std::expected<std::string, std::string> deep_link_desktop_entry(const fs::path& executable)
{
    auto exec = quoted_exec(executable);
    if (!exec)
        return exec;
    return "[Desktop Entry]\nType=Application\nName=Mirelo Zandit\nComment=Mirelo Zandit local-first desktop shell\nExec=" + *exec
        + " %u\nIcon=mirelo-zandit\nTerminal=false\nNoDisplay=false\nCategories=Game;Utility;\nMimeType=x-scheme-handler/mirelozandit;\n";
}

DeepLinkRegistration deep_link_registration_for_this_program()
{
    DeepLinkRegistration r;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg == '/')
        r.applications_dir = fs::path(xdg) / "applications";
    else if (home && *home == '/')
        r.applications_dir = fs::path(home) / ".local" / "share" / "applications";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        r.config_dir = config;
    else if (home && *home == '/')
        r.config_dir = fs::path(home) / ".config";
    std::error_code ec;
    r.executable = fs::read_symlink("/proc/self/exe", ec);
    return r;
}

std::expected<bool, std::string> deep_link_is_registered(const DeepLinkRegistration& r)
{
    if (r.applications_dir.empty() || r.executable.empty())
        return std::unexpected(std::string("no user applications folder or executable path"));
    std::ifstream in(r.applications_dir / kEntryName);
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    auto entry = deep_link_desktop_entry(r.executable);
    if (!entry)
        return std::unexpected(entry.error());
    return text.str() == *entry;
}

std::expected<void, std::string> register_deep_link(const DeepLinkRegistration& r)
{
    if (r.applications_dir.empty() || r.executable.empty())
        return std::unexpected(std::string("no user applications folder or executable path"));
    auto entry = deep_link_desktop_entry(r.executable);
    if (!entry)
        return std::unexpected(entry.error());
    std::error_code ec;
    fs::create_directories(r.applications_dir, ec);
    if (ec)
        return std::unexpected(ec.message());
    if (auto written = write_file_atomically(r.applications_dir / kEntryName, *entry); !written)
        return std::unexpected(written.error().text());
    return make_default_scheme_handler(r.config_dir);
}

} // namespace mz::shell
