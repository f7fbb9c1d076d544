// The codec module's entry: the table of its functions.
#include "platform/encoder/linux/libav_module.hpp"

extern "C" __attribute__((visibility("default"))) const mz::platform::encoder::LibavModule* mz_libav_encoder_module()
{
    using namespace mz::platform::encoder;
    static const LibavModule module { libav_enumerate_h264_encoders, libav_system_hardware_encoder_probe,
        libav_open_mp4_sink_writer, libav_free_scaler_context, libav_scale_into_nv12 };
    return &module;
}
