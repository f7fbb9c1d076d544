#pragma once
// The software H.264 encoder (libx264 through the encoder platform): frames thinned by the frame
// handler before their copy (software_pacing.hpp), converted to NV12 on the CPU, encoded synchronously
// on the capture worker thread into the session's replay buffer.
#include "window_capture/capture_encoder.hpp"
#include "window_capture/encoder_helpers.hpp"
#include "replay/replay_buffer.hpp"
#include "window_capture/software_pacing.hpp"

#include <memory>
#include <optional>

namespace mz::window_capture {

inline constexpr int kSoftwareOutputIterationLimit = 1024;

class SoftwareH264Encoder final : public CaptureEncoder {
public:
    ~SoftwareH264Encoder() override;
    bool is_hardware() const override { return false; }
    std::expected<void, EncoderError> drain_output() override { return {}; }
    bool can_take_frame() const override { return true; }
    std::expected<void, EncoderError> submit_frame(PacedFrame frame, std::uint64_t pending_frames) override;
    Guarded<ReplayStore>* replay_store() const override { return &m_store; }

    // submit_software_frame on an already-mapped BGRA surface (the frame entry calls it after taking
    // the frame's pixels).
    std::expected<void, EncoderError> submit_surface(const platform::capture::FrameSurface& surface, std::int64_t slot_100ns,
        std::uint64_t pending_frames);
    // Takes every access unit the transform has ready.
    std::expected<void, EncoderError> drain_software_output();

private:
    friend std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> open_software_h264_encoder(const EncoderSelectArgs& args,
        const EncoderBackend& backend);
    SoftwareH264Encoder() = default;

    std::optional<std::int64_t> m_last_submitted_slot_100ns;
    mutable Guarded<ReplayStore> m_store;
    std::vector<std::uint8_t> m_nv12_bytes;
    std::unique_ptr<platform::encoder::H264Transform> m_transform;
    SharedTelemetry m_telemetry;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
};

std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> open_software_h264_encoder(const EncoderSelectArgs& args,
    const EncoderBackend& backend);

} // namespace mz::window_capture
