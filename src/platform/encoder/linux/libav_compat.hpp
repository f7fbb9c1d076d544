#pragma once
// Everything that differs between libav* releases lives here, so the encoder code carries no #if.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include <cstdint>
#include <cstdio>
#include <string>

namespace mz::platform::encoder::compat {

#if defined(AV_PROFILE_H264_CONSTRAINED_BASELINE)
inline constexpr int kProfileH264ConstrainedBaseline = AV_PROFILE_H264_CONSTRAINED_BASELINE;
#else
inline constexpr int kProfileH264ConstrainedBaseline = FF_PROFILE_H264_CONSTRAINED_BASELINE;
#endif

// libav's message and its code: "Invalid argument (0xFFFFFFEA)".
inline std::string error_text(int averror)
{
    char message[AV_ERROR_MAX_STRING_SIZE] = {};
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<std::uint32_t>(averror));
    if (av_strerror(averror, message, sizeof message) < 0 || message[0] == '\0')
        return code;
    return std::string(message) + " (" + code + ")";
}

inline bool packet_is_key(const AVPacket* packet)
{
    return (packet->flags & AV_PKT_FLAG_KEY) != 0;
}

// Quiet libav's own logging except real errors; our callers report failures themselves.
inline void quiet_logging()
{
    av_log_set_level(AV_LOG_ERROR);
}

} // namespace mz::platform::encoder::compat
