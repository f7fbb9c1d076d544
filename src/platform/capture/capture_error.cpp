/*
 * Turns platform failures into CaptureError values. errno values and X11 protocol error numbers
 * are folded into the Windows-form codes that the adapter-retry rule compares, and describe and
 * detail render them as text for failure reports.
 */
#include "platform/capture/capture.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mz::platform::capture {

std::string format_code(std::uint32_t code)
{
    // Sixteen bytes holds "0x", eight hex digits and the terminator; a 32-bit value never needs
    // more than eight digits.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", code);
    return buffer;
}

std::string CaptureError::describe() const
{
    // Code 0x80004005 with text "boom" gives "boom (0x80004005)"; with empty text it gives just
    // "0x80004005".
    if (text.empty())
        return format_code(code);
    return text + " (" + format_code(code) + ")";
}

CaptureError error_from_errno(int err)
{
    std::uint32_t code;
    switch (err) {
    case EINVAL: code = kCodeInvalidArg; break;
    case ENOMEM: code = kCodeOutOfMemory; break;
    case EACCES:
    case EPERM: code = kCodeAccessDenied; break;
    case ENOENT: code = kCodeFileNotFound; break;
    case EBADF: code = kCodeInvalidHandle; break;
    case EBUSY: code = kCodeBusy; break;
    case ENOSYS:
    case EOPNOTSUPP: code = kCodeNotImpl; break;
    case ENODEV:
    case ENXIO: code = kCodeUnsupported; break;
    default: code = kCodeFail; break;
    }
    // strerror's message is copied into the string at once, before a later call can overwrite it.
    return CaptureError { code, std::strerror(err) };
}

CaptureError error_from_x_error(std::uint8_t x_error_code, std::string_view request)
{
    // Core protocol error numbers (X.h).
    enum : std::uint8_t {
        BadRequest = 1,
        BadValue,
        BadWindow,
        BadPixmap,
        BadAtom,
        BadCursor,
        BadFont,
        BadMatch,
        BadDrawable,
        BadAccess,
        BadAlloc,
        BadColor,
        BadGC,
        BadIDChoice,
        BadName,
        BadLength,
        BadImplementation
    };
    std::uint32_t code;
    switch (x_error_code) {
    case BadValue:
    case BadMatch:
    case BadLength: code = kCodeInvalidArg; break;
    case BadWindow:
    case BadDrawable: code = kCodeInvalidWindowHandle; break;
    case BadPixmap:
    case BadGC:
    case BadIDChoice: code = kCodeInvalidHandle; break;
    case BadAlloc: code = kCodeOutOfMemory; break;
    case BadAccess: code = kCodeAccessDenied; break;
    default: code = kCodeFail; break;
    }
    // The text always names the request and the raw number: BadWindow on "GetGeometry" gives
    // "GetGeometry: X error 3" with code 0x80070578.
    return CaptureError { code, std::string(request) + ": X error " + std::to_string(x_error_code) };
}

std::string CaptureSessionError::detail() const
{
    // A platform error is rendered with its code; a plain message is returned as it is.
    if (auto* error = std::get_if<CaptureError>(&failure))
        return error->describe();
    return std::get<std::string>(failure);
}

} // namespace mz::platform::capture
