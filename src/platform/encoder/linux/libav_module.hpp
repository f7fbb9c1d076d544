#pragma once
// The codec libraries (libavcodec, libavformat, libswscale and what they pull in: x264, VA-API) cost
// tens of milliseconds of loading at every start, yet capture starts later or never. So the code that
// uses them is a module of its own, loaded on the first call that needs it (libav_loader.cpp), and
// reached through this table. The module is never unloaded: encoders and writers it made keep their
// code there.
#include "platform/encoder/encoder.hpp"

namespace mz::platform::encoder {

inline constexpr const char* kHardwareCodec = "h264_vaapi";
inline constexpr const char* kNvencCodec = "h264_nvenc";

// The module's implementations of the facility's functions (same contracts as in encoder.hpp).
std::expected<std::vector<EncoderCandidate>, std::string> libav_enumerate_h264_encoders(EncoderClass encoder_class,
    const std::optional<std::string>& render_node);
HardwareEncoderProbe libav_system_hardware_encoder_probe();
std::expected<std::unique_ptr<Mp4SinkWriter>, std::string> libav_open_mp4_sink_writer(const std::string& path,
    std::uint32_t width, std::uint32_t height, std::uint32_t fps_num, std::uint32_t fps_den, std::uint32_t avg_bitrate);
void libav_free_scaler_context(::SwsContext* context);
std::expected<void, std::string> libav_scale_into_nv12(::SwsContext*& context, std::vector<std::uint8_t>& scratch,
    const std::uint8_t* src, std::size_t src_stride, std::uint32_t src_width, std::uint32_t src_height, Nv12Surface& target,
    std::uint32_t dst_x, std::uint32_t dst_y, std::uint32_t dst_width, std::uint32_t dst_height);

struct LibavModule {
    decltype(&libav_enumerate_h264_encoders) enumerate_h264_encoders;
    decltype(&libav_system_hardware_encoder_probe) system_hardware_encoder_probe;
    decltype(&libav_open_mp4_sink_writer) open_mp4_sink_writer;
    decltype(&libav_free_scaler_context) free_scaler_context;
    decltype(&libav_scale_into_nv12) scale_into_nv12;
};

// The module's one exported symbol.
inline constexpr const char* kLibavModuleEntry = "mz_libav_encoder_module";
using LibavModuleEntry = const LibavModule* (*)();

} // namespace mz::platform::encoder
