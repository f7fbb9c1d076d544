#pragma once
// The libx264 settings every software encoder of this program shares.
#include "platform/encoder/linux/libav_compat.hpp"

namespace mz::platform::encoder {

// Both software layers use the same x264 speed preset; the benchmarks compare against it.
inline constexpr const char* kX264Preset = "ultrafast";

// libx264 threads of the capture's software encoder. It encodes 12 pictures a second at most, so one
// thread keeps up with a 1080p picture well inside its 83 ms turn, also beside a busy loop on every
// core; sliced threads cost 20-40% more CPU per picture (their hand-offs and waits) for a latency it
// does not need.
inline constexpr int kCaptureX264Threads = 1;

// Low-latency x264 whose rate control follows the frames' timestamps. The zerolatency tune assumes
// constant-rate input and would spend the nominal frame rate's budget on every picture; the capture
// paces its software encoder well below that, so the clip would come out far under its bit rate.
inline void apply_x264_options(AVCodecContext* context)
{
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "preset", kX264Preset, 0);
    av_opt_set(context->priv_data, "x264-params", "force-cfr=0", 0);
}

} // namespace mz::platform::encoder
