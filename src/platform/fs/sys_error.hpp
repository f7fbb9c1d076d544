#pragma once
// A failed system call: which call and its errno. Every syscall wrapper returns one of these.
#include <string>

namespace mz::platform {

struct SysError {
    std::string call; // e.g. "open", "rename"
    int code = 0; // errno

    // "call: <strerror text> (os error N)"
    std::string text() const;
    bool operator==(const SysError&) const = default;
};

// A SysError for the current errno.
SysError last_sys_error(std::string call);

} // namespace mz::platform
