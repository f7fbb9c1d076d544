/*
 * Formats a SysError as text and builds one from the current errno.
 */
#include "platform/fs/sys_error.hpp"

#include <cerrno>
#include <cstring>

namespace mz::platform {

std::string SysError::text() const
{
    return call + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

SysError last_sys_error(std::string call)
{
    return SysError { std::move(call), errno };
}

} // namespace mz::platform
