#pragma once
// Installing a verified update. The release archive holds one folder, mirelo-zandit-desktop-<version>/,
// laid out as `cmake --install` lays out the program's folder: the executable, its runtime/ companions,
// the launcher entry and icons, and the install manifest naming each of them. Only a folder that holds
// that manifest and nothing it does not name is the program's own: that folder is swapped by rename
// for the archive's, and the old one is kept until the new program has started
// (remove_previous_install at the next start), which removes from it only what its manifest names.
// Any other folder (a distribution's, a read-only one, or one the user keeps other things in, such as
// the downloads folder the archive's contents were unpacked into) is never replaced.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mz::shell {

inline constexpr std::string_view kExecutableName = "mirelo-zandit-desktop";
// The archive's one top-level folder starts with this, the version follows.
inline constexpr std::string_view kReleaseFolderPrefix = "mirelo-zandit-desktop-";

// The answer when the user cannot replace the install folder (a distribution's package).
inline constexpr std::string_view kInstalledBySystem =
    "this copy of the program was installed by the system; update it with the system's package manager";
// The answer when the folder holds things the program did not install: it is not swapped out.
inline constexpr std::string_view kNotItsOwnFolder =
    "this copy of the program cannot update itself: its folder holds files it did not install; get the new version from the release page";

// Whether the folder holds the install manifest and nothing (file, folder, link) it does not name.
bool holds_only_its_install(const std::filesystem::path& folder);

// A folder of its own beside the install, where the package is saved and unpacked; removed with
// everything left in it when the workspace goes.
class UpdateWorkspace {
public:
    explicit UpdateWorkspace(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }
    UpdateWorkspace(UpdateWorkspace&& other) noexcept
        : m_folder(std::exchange(other.m_folder, {}))
    {
    }
    UpdateWorkspace& operator=(UpdateWorkspace&&) = delete;
    ~UpdateWorkspace();

    const std::filesystem::path& folder() const { return m_folder; }
    // What an update puts in its workspace: the downloaded package, and the folder it is unpacked into.
    static constexpr std::string_view kPackageName = "package.tar.gz";
    static constexpr std::string_view kUnpackedName = "unpacked";

    // Where the downloaded package goes.
    std::filesystem::path package() const { return m_folder / kPackageName; }
    // Where it is unpacked.
    std::filesystem::path unpacked() const { return m_folder / kUnpackedName; }

private:
    std::filesystem::path m_folder;
};

// Judges the install folder (the user's own, writable, holding only its install, no earlier update in
// the way) and makes the workspace beside it. Runs before the download: a folder that will be refused
// costs no package byte.
std::expected<UpdateWorkspace, std::string> prepare_update(const std::filesystem::path& install_dir);

// Writes the package into the workspace piece by piece, as it arrives.
class PackageWriter {
public:
    explicit PackageWriter(const UpdateWorkspace& workspace);
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;
    ~PackageWriter();
    // False once a write has failed; error() then says why.
    bool write(std::string_view piece);
    // Flushes the file; the first failure of the whole download, if any.
    std::optional<std::string> finish();
    const std::optional<std::string>& error() const { return m_error; }

private:
    int m_fd = -1;
    std::optional<std::string> m_error;
};

// Unpacks the verified package saved in the workspace and swaps it in for the install folder, which is
// judged again first. Nothing is replaced unless the unpacked folder holds the program and its manifest.
std::expected<void, std::string> install_update_package(UpdateWorkspace& workspace, const std::filesystem::path& install_dir);

// prepare_update, the archive saved, then install_update_package.
std::expected<void, std::string> install_update_archive(std::string_view archive, const std::filesystem::path& install_dir);

// Removes the workspace a program that ended during an update (killed mid-download, say) left beside
// `install_dir`, holding up to the whole package, when it is plainly one and the install folder is one
// an update could have run for; run at the start (off the main thread) as well as before each update.
// A workspace an update of this program is using is never taken. Returns the folders removed.
std::vector<std::filesystem::path> remove_left_update_workspaces(const std::filesystem::path& install_dir);

// Removes the folder a previous update left beside `install_dir`, once this (new) program runs: only
// the entries its manifest names, each folder only once empty. Anything else stays where it is.
void remove_previous_install(const std::filesystem::path& install_dir);

} // namespace mz::shell
