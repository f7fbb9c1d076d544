#pragma once
// The embedded web UI: every file of the static export, Brotli-compressed, in read-only data.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mz::app_config {

// The decoded file stored under exactly `key`; nothing on a miss or a stream that does not decode.
std::optional<std::string> asset_get(std::string_view key);

// The global script hashes followed by the page's own inline-script hashes ("'sha256-…'").
std::vector<std::string_view> script_hashes(std::string_view page_key);

// Every key, in table order.
std::vector<std::string_view> asset_keys();

// Brotli-decodes one stream; nothing when it does not decode cleanly.
std::optional<std::string> brotli_decode(std::string_view stream);

} // namespace mz::app_config
