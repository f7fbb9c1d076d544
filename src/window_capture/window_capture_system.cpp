// Production wiring, kept in its own file so test programs link window capture without the real
// platform and encoders.
#include "platform/clock/clock.hpp"
#include "window_capture/export_handoff.hpp"
#include "window_capture/window_capture.hpp"

namespace mz::window_capture {

CaptureServices system_capture_services()
{
    CaptureServices services;
    services.platform = &platform::capture::system_capture_platform();
    services.select_encoder = select_h264_encoder;
    services.make_export_server = [] { return make_replay_export_server(); };
    services.env = process_environment();
    services.clock = &platform::system_clock();
    return services;
}

std::expected<WindowCaptureState, std::string> new_window_capture_state(std::uint64_t frame_queue_capacity)
{
    return new_window_capture_state(frame_queue_capacity, system_capture_services());
}

} // namespace mz::window_capture
