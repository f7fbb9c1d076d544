#pragma once
// The companion programs' readiness lines. Pure functions; no I/O.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mz::runtime {

// "coach sidecar listening on http://127.0.0.1:<digits>" with a port 1..65535 (leading zeros allowed)
// gives "http://127.0.0.1:<port>"; anything else "Coach sidecar emitted malformed readiness message".
std::expected<std::string, std::string> parse_sidecar_readiness(std::string_view line);

// A JSON object of exactly {"type": "ready", "port": 1..65535} in any order gives the port. Not JSON:
// "local runtime emitted malformed readiness JSON"; another value: "... malformed readiness message".
std::expected<std::uint16_t, std::string> parse_runtime_readiness(std::string_view line);

} // namespace mz::runtime
