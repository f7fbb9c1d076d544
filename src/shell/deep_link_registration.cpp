#include "shell/deep_link_registration.hpp"

#include "lib/atomic_file.hpp"
#include "platform/child_process/child_process.hpp"

#include <cstdlib>

#include <chrono>
#include <fstream>
#include <sstream>


namespace mz::shell {
namespace fs = std::filesystem;

namespace {
constexpr const char* kEntryName = "mirelo-zandit.desktop";

// Exec lines quote arguments; our path is quoted with its own quotes and backslashes escaped.
std::string quoted_exec(const fs::path& executable)
{
    std::string out = "\"";
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}
} // namespace

std::string deep_link_desktop_entry(const fs::path& executable)
{
    return "[Desktop Entry]\nType=Application\nName=Mirelo Zandit\nComment=Mirelo Zandit local-first desktop shell\nExec=" + quoted_exec(executable)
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
    return text.str() == deep_link_desktop_entry(r.executable);
}

std::expected<void, std::string> register_deep_link(const DeepLinkRegistration& r)
{
    if (r.applications_dir.empty() || r.executable.empty())
        return std::unexpected(std::string("no user applications folder or executable path"));
    std::error_code ec;
    fs::create_directories(r.applications_dir, ec);
    if (ec)
        return std::unexpected(ec.message());
    if (auto written = write_file_atomically(r.applications_dir / kEntryName, deep_link_desktop_entry(r.executable)); !written)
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
