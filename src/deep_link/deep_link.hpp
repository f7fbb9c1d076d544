#pragma once
// One native-log line per link of the program's own scheme, recording how it arrived and its facts,
// never the values of its ticket and dc parameters.
#include <span>
#include <string>
#include <string_view>

namespace mz::deep_link {

// The line for one text, or an empty text when it is not a `mirelozandit:` link.
std::string deep_link_log_line(std::string_view source, std::string_view text);

// Logs every link among `texts` (others are passed over). Source: "cold-start".
void log_deep_links(std::string_view source, std::span<const std::string> texts);

// Same, for a second launch's whole argument list. Source: "secondary-instance".
void log_forwarded_deep_links(std::string_view source, std::span<const std::string> arguments);

} // namespace mz::deep_link
