#include "shell/deep_link_registration.hpp"

#include "lib/atomic_file.hpp"
#include "lib/text.hpp"
#include "platform/child_process/child_process.hpp"

#include <cstdlib>

#include <chrono>
#include <fstream>
#include <sstream>


namespace mz::shell {
namespace fs = std::filesystem;

namespace {
constexpr const char* kEntryName = "mirelo-zandit.desktop";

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

    platform::SpawnRequest request;
    request.program = "xdg-mime";
    request.arguments = { "default", kEntryName, "x-scheme-handler/mirelozandit" };
    auto status = platform::run_with_time_limit(platform::system_process_launcher(), request, std::chrono::seconds(10));
    if (!status)
        return std::unexpected(std::string("xdg-mime could not be started: ") + status.error().text());
    if (!*status)
        return std::unexpected(std::string("xdg-mime timed out"));
    if ((*status)->signal != 0 || (*status)->code != 0)
        return std::unexpected("xdg-mime exited with status " + std::to_string((*status)->signal != 0 ? -1 : (*status)->code));
    return {};
}

} // namespace mz::shell
