#pragma once
// Installing a verified update: the program lives in one folder it owns (the release archive's tree:
// the executable, its runtime/ companions, the launcher entry and icons). The archive is unpacked
// beside that folder, the two folders are swapped by rename, and the old one is kept until the new
// program has started (remove_previous_install at the next start).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mz::shell {

inline constexpr std::string_view kExecutableName = "mirelo-zandit-desktop";

// The answer when the user cannot replace the install folder (a distribution's package).
inline constexpr std::string_view kInstalledBySystem
    = "this copy of the program was installed by the system; update it with the system's package manager";

// Unpacks `archive` (a .tar.gz of the install tree) beside `install_dir` and swaps it in. Nothing is
// replaced unless the unpacked tree holds the executable.
std::expected<void, std::string> install_update_archive(std::string_view archive, const std::filesystem::path& install_dir);

// Removes the folder a previous update left behind, once this (new) program runs.
void remove_previous_install(const std::filesystem::path& install_dir);

} // namespace mz::shell
