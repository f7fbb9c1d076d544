#pragma once
// Process snapshot: the running processes with their image names, for the game probes.
//
// On Linux the name is the last component of argv[0], split on '/' or '\', so a game running under a
// Windows-compatibility layer shows its ".exe" name; a process without a command line (a kernel
// thread, a zombie) falls back to its kernel name. Thread-safe.
#include "platform/fs/sys_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mz::platform {

struct ProcessEntry {
    std::int64_t pid = 0;
    std::string name;

    bool operator==(const ProcessEntry&) const = default;
};

class ProcessLister {
public:
    virtual ~ProcessLister() = default;
    // Every process visible now, in no particular order. Fails only when no snapshot can be taken at
    // all; processes that end while the snapshot is taken are left out.
    virtual std::expected<std::vector<ProcessEntry>, SysError> list() = 0;
};

// The real /proc reader.
ProcessLister& system_process_lister();

// The image name of a command line's first argument: its last component after '/' or '\'.
std::string process_image_name(std::string_view argv0);

// Same length and equal bytes, with ASCII letters compared without case (image names on Windows are
// case-insensitive).
bool process_name_matches(std::string_view name, std::string_view wanted);

} // namespace mz::platform
