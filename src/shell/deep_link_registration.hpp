#pragma once
// Registration of the program's link scheme with the desktop: a launcher entry in the user's
// applications folder (x-scheme-handler/mirelozandit) made the default handler in the user's mimeapps.list.
#include <expected>
#include <filesystem>
#include <string>

namespace mz::shell {

struct DeepLinkRegistration {
    std::filesystem::path applications_dir; // $XDG_DATA_HOME/applications
    std::filesystem::path executable; // this program
    std::filesystem::path config_dir; // $XDG_CONFIG_HOME, holding mimeapps.list
};

DeepLinkRegistration deep_link_registration_for_this_program();

// True when the launcher entry exists and starts this executable.
std::expected<bool, std::string> deep_link_is_registered(const DeepLinkRegistration& registration);

// Writes the launcher entry and makes it the scheme's default handler in mimeapps.list.
std::expected<void, std::string> register_deep_link(const DeepLinkRegistration& registration);

// The launcher entry's text for this executable; refused for a path the format cannot hold (not UTF-8,
// or a control character other than line feed, carriage return and tab).
std::expected<std::string, std::string> deep_link_desktop_entry(const std::filesystem::path& executable);

} // namespace mz::shell
