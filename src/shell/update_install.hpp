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
#include <string>
#include <string_view>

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

// Unpacks `archive` (a .tar.gz of one release folder) beside `install_dir` and swaps it in. Nothing is
// replaced unless the install folder is the program's own and the unpacked folder holds the program
// and its manifest.
std::expected<void, std::string> install_update_archive(std::string_view archive, const std::filesystem::path& install_dir);

// Removes the folder a previous update left beside `install_dir`, once this (new) program runs: only
// the entries its manifest names, each folder only once empty. Anything else stays where it is.
void remove_previous_install(const std::filesystem::path& install_dir);

} // namespace mz::shell
