#include "shell/update_install.hpp"

#include "lib/atomic_file.hpp"
#include "platform/child_process/child_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace mz::shell {
namespace fs = std::filesystem;

namespace {

fs::path beside(const fs::path& install_dir, std::string_view suffix)
{
    return install_dir.parent_path() / ("." + install_dir.filename().string() + std::string(suffix));
}

} // namespace

std::expected<void, std::string> install_update_archive(std::string_view archive, const fs::path& install_dir)
{
    // The folder must be the user's own and both it and its parent writable: a system install is left
    // alone (even for a user allowed to write there), and so is a folder made read-only, also for root.
    struct stat info {};
    if (::stat(install_dir.c_str(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & S_IWUSR) == 0
        || ::access(install_dir.c_str(), W_OK) != 0 || ::access(install_dir.parent_path().c_str(), W_OK) != 0)
        return std::unexpected(std::string(kInstalledBySystem));
    auto staged = beside(install_dir, ".new");
    auto old = beside(install_dir, ".old");
    auto package = beside(install_dir, ".update.tar.gz");
    std::error_code ec;
    fs::remove_all(staged, ec);
    fs::remove_all(old, ec);
    auto cleanup = [&] {
        std::error_code ignored;
        fs::remove_all(staged, ignored);
        fs::remove(package, ignored);
    };
    if (auto saved = write_file_atomically(package, archive); !saved)
        return cleanup(), std::unexpected("the update could not be saved: " + saved.error().text());
    if (!fs::create_directory(staged, ec))
        return cleanup(), std::unexpected("the update could not be unpacked: " + ec.message());
    platform::SpawnRequest tar;
    tar.program = "tar";
    tar.arguments = { "-xzf", package.string(), "-C", staged.string(), "--no-same-owner", "--no-same-permissions" };
    auto unpacked = platform::run_with_time_limit(platform::system_process_launcher(), tar, std::chrono::minutes(5));
    if (!unpacked || !*unpacked || (*unpacked)->code != 0 || (*unpacked)->signal != 0)
        return cleanup(), std::unexpected(std::string("the update could not be unpacked: the archive is damaged"));
    if (::access((staged / kExecutableName).c_str(), X_OK) != 0)
        return cleanup(), std::unexpected(std::string("the update does not hold the program"));
    fs::rename(install_dir, old, ec);
    if (ec)
        return cleanup(), std::unexpected("the update could not be installed: " + ec.message());
    fs::rename(staged, install_dir, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(old, install_dir, ignored);
        return cleanup(), std::unexpected("the update could not be installed: " + ec.message());
    }
    fs::remove(package, ec);
    return {};
}

void remove_previous_install(const fs::path& install_dir)
{
    std::error_code ec;
    fs::remove_all(beside(install_dir, ".old"), ec);
}

} // namespace mz::shell
