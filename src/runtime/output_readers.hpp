#pragma once
// Thread bodies that read the companion programs' output pipes, and the forwarding of their lines into
// the shell's log with the per-launch secrets hidden.
//
// Every reader keeps draining its pipe until end of stream, also after the lines stop being forwarded
// (a read error) or after readiness: a child must never block on a full pipe or die writing to a closed
// one. Each reader owns its pipe end and closes it when it ends.
#include "lib/channel.hpp"
#include "platform/child_process/child_process.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mz::runtime {

inline constexpr std::string_view kRuntimePrefix = "[desktop-runtime] ";
inline constexpr std::string_view kSidecarPrefix = "[coach-sidecar] ";

using SidecarReadiness = std::expected<std::string, std::string>; // sidecar URL or error text
using RuntimeReadiness = std::expected<std::uint16_t, std::string>; // port or error text

// `line` with every occurrence of each non-empty secret, in list order, replaced by "[REDACTED]".
std::string redact_secrets(std::string_view line, const std::vector<std::string>& secrets);

// Writes prefix + the redacted line to standard error and the native log.
void forward_line(std::string_view prefix, std::string_view line, const std::vector<std::string>& secrets);

// Forwards the runtime's standard error with "[desktop-runtime] " until its end.
void runtime_stderr_forwarder(platform::OwnedFd stderr_fd, std::vector<std::string> secrets);

// Reads the sidecar's standard error: the first readiness line is sent (and not logged); every other line
// is forwarded with "[coach-sidecar] ". Without a readiness line it sends
// "Coach sidecar exited before readiness" when the stream ends or fails.
void sidecar_stderr_reader(platform::OwnedFd stderr_fd, std::string token, Sender<SidecarReadiness> ready);

// Reads the runtime's first standard-output line and sends its port or error text.
void runtime_readiness_reader(platform::OwnedFd stdout_fd, Sender<RuntimeReadiness> ready);

} // namespace mz::runtime
