#pragma once
// Bounded whole-file reads: a file that grows past the cap while it is read is still never read whole.
#include "platform/fs/sys_error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

namespace mz::platform {

// Reads at most `max_bytes` bytes from the start of the file (O_CLOEXEC | O_NOFOLLOW). Ask for one
// byte more than the largest size you accept to tell "too large" from "exactly at the limit".
// A missing file fails with code ENOENT.
std::expected<std::vector<std::byte>, SysError> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

} // namespace mz::platform
