#pragma once
// capture-enabled.json: {"enabled":true|false}. Read leniently: other keys skipped, white space allowed
// around the value, [true] accepted; a missing or repeated "enabled", a non-boolean or trailing bytes fail.
#include <expected>
#include <string>
#include <string_view>

namespace mz::capture_coordinator {

std::expected<bool, std::string> read_stored_capture_enabled(std::string_view text);

} // namespace mz::capture_coordinator
