#pragma once
// The content-security policy of the main window's pages.
#include <string>
#include <string_view>
#include <vector>

namespace mz::app_config {

// The configured policy: connect-src, img-src and media-src, "; "-separated, no trailing semicolon.
std::string configured_policy();

// The policy sent with one page: the configured directives plus script-src 'self' and every hash.
std::string page_policy(const std::vector<std::string_view>& script_hashes);

} // namespace mz::app_config
