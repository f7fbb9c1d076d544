#include "shell/update_install.hpp"

#include "platform/child_process/child_process.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mz::shell {
namespace fs = std::filesystem;

namespace {

// Written by cmake/write_install_manifest.cmake: a header line, then one path per line relative to
// the install folder, folders ending in '/'.
constexpr std::string_view kManifestName = MZ_INSTALL_MANIFEST_NAME;
constexpr std::string_view kManifestHeader = MZ_INSTALL_MANIFEST_HEADER;

fs::path beside(const fs::path& install_dir, std::string_view suffix)
{
    return install_dir.parent_path() / ("." + install_dir.filename().string() + std::string(suffix));
}

std::optional<std::set<std::string>> read_manifest(const fs::path& folder)
{
    std::ifstream in(folder / kManifestName);
    std::string line;
    if (!in || !std::getline(in, line) || line != kManifestHeader)
        return std::nullopt;
    std::set<std::string> entries;
    while (std::getline(in, line))
        if (!line.empty())
            entries.insert(line);
    return entries;
}

// The manifest's name for an entry met in the folder (links are never followed).
std::string entry_name(const fs::path& folder, const fs::directory_entry& entry)
{
    auto name = entry.path().lexically_relative(folder).generic_string();
    return entry.is_directory() && !entry.is_symlink() ? name + "/" : name;
}

} // namespace

bool holds_only_its_install(const fs::path& folder)
{
    auto listed = read_manifest(folder);
    if (!listed)
        return false;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = entry_name(folder, *it);
        if (name != kManifestName && !listed->contains(name))
            return false;
    }
    return !ec;
}

namespace {

// The folder must be the user's own and both it and its parent writable: a system install is left
// alone (even for a user allowed to write there), and so is a folder made read-only, also for root.
std::expected<void, std::string> judge_install_owner(const fs::path& install_dir)
{
    struct stat info {};
    if (::stat(install_dir.c_str(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & S_IWUSR) == 0
        || ::access(install_dir.c_str(), W_OK) != 0 || ::access(install_dir.parent_path().c_str(), W_OK) != 0)
        return std::unexpected(std::string(kInstalledBySystem));
    if (!holds_only_its_install(install_dir))
        return std::unexpected(std::string(kNotItsOwnFolder));
    return {};
}

// The folder is the user's own install (above) and no earlier update is in the way.
std::expected<void, std::string> judge_install_folder(const fs::path& install_dir)
{
    if (auto owned = judge_install_owner(install_dir); !owned)
        return owned;
    auto old = beside(install_dir, ".old");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(old, ec))) {
        remove_previous_install(install_dir);
        if (fs::exists(fs::symlink_status(old, ec)))
            return std::unexpected("the update could not be installed: " + old.string() + " is in the way");
    }
    return {};
}

// A workspace is named by mkdtemp: this after the install's name, then six letters or digits.
constexpr std::string_view kWorkspaceMark = ".update-";
constexpr std::string_view kWorkspaceUnique = "XXXXXX";

// Workspaces of updates under way in this program, which no clean-up may take.
std::mutex g_workspaces_mutex;
std::set<fs::path> g_workspaces_in_use;

// A workspace left by a program that ended during an update (killed mid-download, say) holds up to a
// whole package. It is removed when it is plainly one: a folder of this user's, named as mkdtemp names
// ours, holding nothing but the package and what was unpacked of it. Anything else of that name stays
// where it is. Returns the folders removed.
std::vector<fs::path> remove_abandoned_workspaces(const fs::path& install_dir)
{
    const std::string prefix = beside(install_dir, kWorkspaceMark).filename().string();
    std::error_code ec;
    std::vector<fs::path> abandoned;
    for (const auto& entry : fs::directory_iterator(install_dir.parent_path(), ec)) {
        const auto name = entry.path().filename().string();
        if (name.size() != prefix.size() + kWorkspaceUnique.size() || !name.starts_with(prefix)
            || !std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end(),
                [](unsigned char c) { return std::isalnum(c); }))
            continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        bool only_ours = true;
        std::error_code inner;
        for (const auto& item : fs::directory_iterator(entry.path(), inner)) {
            const auto item_name = item.path().filename();
            const bool package = item_name == UpdateWorkspace::kPackageName && item.is_regular_file() && !item.is_symlink();
            const bool unpacked = item_name == UpdateWorkspace::kUnpackedName && item.is_directory() && !item.is_symlink();
            only_ours = only_ours && (package || unpacked);
        }
        if (only_ours && !inner)
            abandoned.push_back(entry.path());
    }
    std::vector<fs::path> removed;
    std::lock_guard lock(g_workspaces_mutex);
    for (const auto& folder : abandoned) {
        std::error_code failed;
        if (!g_workspaces_in_use.contains(folder) && fs::remove_all(folder, failed) > 0 && !failed)
            removed.push_back(folder);
    }
    return removed;
}

std::string save_error(const char* what)
{
    return std::string("the update could not be saved: ") + what + ": " + std::strerror(errno);
}

} // namespace

UpdateWorkspace::~UpdateWorkspace()
{
    if (m_folder.empty())
        return;
    std::lock_guard lock(g_workspaces_mutex);
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
    g_workspaces_in_use.erase(m_folder);
}

std::expected<UpdateWorkspace, std::string> prepare_update(const fs::path& install_dir)
{
    if (auto judged = judge_install_folder(install_dir); !judged)
        return std::unexpected(judged.error());
    (void)remove_abandoned_workspaces(install_dir);
    // Everything of the update is made inside a folder of its own, so a failure removes only that.
    std::string pattern = beside(install_dir, std::string(kWorkspaceMark) + std::string(kWorkspaceUnique)).string();
    std::lock_guard lock(g_workspaces_mutex);
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(std::string("the update could not be saved: ") + std::strerror(errno));
    g_workspaces_in_use.insert(fs::path(pattern));
    return UpdateWorkspace(fs::path(pattern));
}

PackageWriter::PackageWriter(const UpdateWorkspace& workspace)
    : m_fd(::open(workspace.package().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))
{
    if (m_fd < 0)
        m_error = save_error("create");
}

PackageWriter::~PackageWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool PackageWriter::write(std::string_view piece)
{
    while (!m_error && !piece.empty()) {
        auto n = ::write(m_fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            m_error = save_error("write");
        else
            piece.remove_prefix(std::size_t(n));
    }
    return !m_error;
}

std::optional<std::string> PackageWriter::finish()
{
    if (!m_error && ::close(std::exchange(m_fd, -1)) != 0)
        m_error = save_error("close");
    return m_error;
}

std::expected<void, std::string> install_update_package(UpdateWorkspace& workspace, const fs::path& install_dir)
{
    // Judged again: the folder may have changed during the download.
    if (auto judged = judge_install_folder(install_dir); !judged)
        return std::unexpected(judged.error());
    auto package = workspace.package();
    auto unpacked = workspace.unpacked();
    std::error_code ec;
    if (!fs::create_directory(unpacked, ec))
        return std::unexpected("the update could not be unpacked: " + ec.message());
    platform::SpawnRequest tar;
    tar.program = "tar";
    tar.arguments = { "-xzf", package.string(), "-C", unpacked.string(), "--no-same-owner", "--no-same-permissions" };
    auto untarred = platform::run_with_time_limit(platform::system_process_launcher(), tar, std::chrono::minutes(5));
    if (!untarred || !*untarred || (*untarred)->code != 0 || (*untarred)->signal != 0)
        return std::unexpected(std::string("the update could not be unpacked: the archive is damaged"));
    // One release folder at the top, nothing beside it.
    std::vector<fs::directory_entry> top;
    for (const auto& entry : fs::directory_iterator(unpacked, ec))
        top.push_back(entry);
    if (ec || top.size() != 1 || top[0].is_symlink() || !top[0].is_directory()
        || !top[0].path().filename().string().starts_with(kReleaseFolderPrefix))
        return std::unexpected("the update is not a release archive: it must hold one folder " + std::string(kReleaseFolderPrefix)
            + "<version>");
    const fs::path release = top[0].path();
    if (::access((release / kExecutableName).c_str(), X_OK) != 0)
        return std::unexpected(std::string("the update does not hold the program"));
    if (!holds_only_its_install(release))
        return std::unexpected(std::string("the update does not list the files it installs"));
    auto old = beside(install_dir, ".old");
    fs::rename(install_dir, old, ec);
    if (ec)
        return std::unexpected("the update could not be installed: " + ec.message());
    fs::rename(release, install_dir, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(old, install_dir, ignored);
        return std::unexpected("the update could not be installed: " + ec.message());
    }
    return {};
}

std::expected<void, std::string> install_update_archive(std::string_view archive, const fs::path& install_dir)
{
    auto workspace = prepare_update(install_dir);
    if (!workspace)
        return std::unexpected(workspace.error());
    PackageWriter writer(*workspace);
    writer.write(archive);
    if (auto failed = writer.finish())
        return std::unexpected(*failed);
    return install_update_package(*workspace, install_dir);
}

std::vector<fs::path> remove_left_update_workspaces(const fs::path& install_dir)
{
    // Only beside a folder an update could have run for: the same judgement as before an update.
    if (install_dir.empty() || !judge_install_owner(install_dir))
        return {};
    return remove_abandoned_workspaces(install_dir);
}

void remove_previous_install(const fs::path& install_dir)
{
    const auto old = beside(install_dir, ".old");
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(old, ec)))
        return;
    auto listed = read_manifest(old);
    if (!listed)
        return;
    // Walked without following links: every path met lies inside the old folder.
    std::vector<fs::path> files, folders;
    fs::recursive_directory_iterator it(old, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = entry_name(old, *it);
        if (!listed->contains(name))
            continue;
        (name.ends_with('/') ? folders : files).push_back(it->path());
    }
    for (const auto& file : files)
        fs::remove(file, ec);
    // Deepest first; fs::remove takes a folder only when it is empty.
    std::sort(folders.begin(), folders.end(),
        [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    for (const auto& folder : folders)
        fs::remove(folder, ec);
    // The manifest goes last, and only with nothing else left: a folder still holding something keeps
    // its mark, and the next update names it as in the way instead of taking it for a stranger's.
    fs::directory_iterator rest(old, ec);
    if (!ec && rest != fs::directory_iterator() && rest->path().filename() == kManifestName
        && std::next(rest) == fs::directory_iterator()) {
        fs::remove(old / kManifestName, ec);
        fs::remove(old, ec);
    }
}

} // namespace mz::shell
