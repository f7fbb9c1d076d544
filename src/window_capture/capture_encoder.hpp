#pragma once
// What the capture worker needs of an H.264 encoder, so the worker can run against a fake in tests.
// The real encoders (hardware through h264_vaapi, software through libx264; encoder_* files) implement
// CaptureEncoder and provide an EncoderSelector (select_h264_encoder).
//
// Threading: every call comes from the capture worker thread, except replay_store(), which the export
// intake also reads; an encoder's own callback threads only feed its event channel and call the worker's
// wake.
#include "lib/guarded.hpp"
#include "platform/capture/capture.hpp"
#include "records/window_capture_status.hpp"
#include "replay/replay_buffer.hpp"
#include "window_capture/capture_frame.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mz::window_capture {

// What an encoder keeps for exports: its replay buffer and the stream's sequence header. The encoder
// stores into it on the worker thread while the export intake snapshots it on its own, so both go
// through the lock; a holder pushes one packet or copies one window's packet references, nothing longer.
struct ReplayStore {
    ReplayBuffer buffer;
    std::vector<std::uint8_t> sequence_header;
};

// The error value of both encoders and their frame paths. An absent message is written "<none>".
struct EncoderError {
    std::optional<std::string> message;
    records::EncoderFailureKind kind = records::EncoderFailureKind::EncoderRuntimeFailure;
    bool operator==(const EncoderError&) const = default;
};

class CaptureEncoder {
public:
    virtual ~CaptureEncoder() = default;
    // The hardware encoder; only it can follow resizes (scaling into the encode frame).
    virtual bool is_hardware() const = 0;
    // Takes every queued encoder event without waiting (drain_hardware_output); the software encoder
    // answers success.
    virtual std::expected<void, EncoderError> drain_output() = 0;
    // Whether a frame may be submitted now: always for software; for hardware while its NeedInput permit
    // is set.
    virtual bool can_take_frame() const = 0;
    // Lets the encoder's events end the worker's wait while it may not take a frame: `wake` is called on
    // the encoder's own thread after each event. The software encoder has no events and ignores it.
    virtual void set_event_wake(std::function<void()> wake) { (void)wake; }
    // Encodes one paced frame (submit_hardware_frame / submit_software_frame). The frame is consumed.
    // `pending_frames` is the frame-channel count before this frame was taken out.
    virtual std::expected<void, EncoderError> submit_frame(PacedFrame frame, std::uint64_t pending_frames) = 0;
    // The replay buffer this encoder fills and its H.264 sequence header, for exports; null when it keeps
    // none. Callable from any thread for the encoder's lifetime.
    virtual Guarded<ReplayStore>* replay_store() const = 0;
};

struct EncoderSelectArgs {
    std::shared_ptr<platform::capture::CaptureDevice> device;
    std::uint32_t capture_width = 0;
    std::uint32_t capture_height = 0;
    std::uint32_t encode_width = 0;
    std::uint32_t encode_height = 0;
    SharedTelemetry telemetry;
};

// select_h264_encoder: chooses, builds and configures the session's encoder.
using EncoderSelector = std::function<std::expected<std::unique_ptr<CaptureEncoder>, EncoderError>(const EncoderSelectArgs&)>;

} // namespace mz::window_capture

namespace mz::window_capture {
// The real selection (hardware first, software fallback); defined with the encoders.
std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> select_h264_encoder(const EncoderSelectArgs& args);
} // namespace mz::window_capture
