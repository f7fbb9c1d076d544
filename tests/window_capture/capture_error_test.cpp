/*
 * Checks how capture errors become text, and how errno values and X error numbers map onto the
 * named Windows-style codes.
 */
#include "platform/capture/capture.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace mz::platform::capture {
namespace {

TEST(CaptureError, DescribesTextAndCodeTheWayTheRetryRuleReadsThem)
{
    // describe joins the text and the code in hex, the code in parentheses.
    EXPECT_EQ((CaptureError { 0x80070057, "The parameter is incorrect." }).describe(), "The parameter is incorrect. (0x80070057)");
    // With empty text only the code is shown, in uppercase hex.
    EXPECT_EQ((CaptureError { 0xC000000D, "" }).describe(), "0xC000000D");
    // The code is zero-padded to eight hex digits.
    EXPECT_EQ((CaptureError { 0, "" }).describe(), "0x00000000");
    EXPECT_EQ((CaptureSessionError { "capture window size check", std::string("capture window has an invalid size") }).detail(),
        "capture window has an invalid size");
}

TEST(CaptureError, MapsErrnoAndXErrorsOntoWindowsCodes)
{
    struct Case {
        int err;
        std::uint32_t code;
    } errnos[] = { { EINVAL, kCodeInvalidArg }, { ENOMEM, kCodeOutOfMemory }, { EACCES, kCodeAccessDenied },
        { EPERM, kCodeAccessDenied }, { ENOENT, kCodeFileNotFound }, { ENODEV, kCodeUnsupported }, { EIO, kCodeFail } };
    for (const auto& c : errnos) {
        auto error = error_from_errno(c.err);
        EXPECT_EQ(error.code, c.code) << c.err;
        // Each mapped errno also carries non-empty text.
        EXPECT_FALSE(error.text.empty());
    }
    struct XCase {
        std::uint8_t x_error;
        std::uint32_t code;
    } x_errors[] = { { 2, kCodeInvalidArg }, { 8, kCodeInvalidArg }, { 3, kCodeInvalidWindowHandle },
        { 9, kCodeInvalidWindowHandle }, { 11, kCodeOutOfMemory }, { 10, kCodeAccessDenied }, { 17, kCodeFail } };
    for (const auto& c : x_errors)
        EXPECT_EQ(error_from_x_error(c.x_error, "GetGeometry").code, c.code) << int(c.x_error);
    // describe puts the request name ahead of the X error number and the mapped code.
    EXPECT_EQ(error_from_x_error(3, "GetGeometry").describe(), "GetGeometry: X error 3 (0x80070578)");
}

} // namespace
} // namespace mz::platform::capture
