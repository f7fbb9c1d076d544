#pragma once
// Helpers shared by both H.264 encoders: adapter identity, encoder enumeration, encoder-path recording,
// media types, rate control and GOP set-up, friendly names, sequence headers, the capture-mode prefix,
// and the shared packet store that both output paths end in.
#include "platform/capture/capture.hpp"
#include "platform/encoder/encoder.hpp"
#include "records/window_capture_status.hpp"
#include "window_capture/capture_encoder.hpp"
#include "window_capture/capture_telemetry.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mz::window_capture {

struct ReplayBuffer;
class SharedBytes;

inline constexpr std::uint32_t kEncodeFps = 60;
inline constexpr std::uint32_t kEncodeBitrate = 8'000'000;
inline constexpr std::uint32_t kGopSize = 60;
inline constexpr std::uint32_t kBaselineProfile = 66;

// What encoder selection reaches outside itself; tests substitute fake encoders and environments.
struct EncoderBackend {
    std::function<std::expected<std::vector<platform::encoder::EncoderCandidate>, std::string>(platform::encoder::EncoderClass,
        const std::optional<std::string>& render_node)>
        enumerate;
    EnvLookup env;
    // Input slots of the asynchronous hardware adapter (NeedInput permits it hands out at once).
    std::size_t hardware_input_slots = 2;
};
EncoderBackend system_encoder_backend();

// The rate-control plans tried in order: Cbr, then PeakConstrainedVbr, both 8 Mbit/s.
struct RateControlPlan {
    platform::encoder::RateControlMode mode;
    std::uint32_t mean_bps;
    std::uint32_t max_bps; // PeakConstrainedVbr only
    // "Cbr { mean_bps: 8000000 }", "PeakConstrainedVbr { mean_bps: 8000000, max_bps: 8000000 }"
    std::string text() const;
};
const std::vector<RateControlPlan>& rate_control_plans();

// "capture 1920x1080@60/1: "
std::string capture_mode_prefix(std::uint32_t width, std::uint32_t height);

struct CaptureAdapter {
    platform::capture::AdapterLuid luid;
    std::string identity; // "luid:HHHHHHHHLLLLLLLL;vendor:xxxx;device:xxxx"
    std::string render_node; // empty for the software device
};
std::string adapter_identity_text(const platform::capture::AdapterLuid& luid, std::uint32_t vendor_id, std::uint32_t device_id);
// The capture device's adapter; failures have kind AdapterMismatch.
std::expected<CaptureAdapter, EncoderError> lookup_capture_adapter(const platform::capture::CaptureDevice* device);

// Encoders of a class, optionally only those of one adapter. Errors: word + " H.264 MFT enumeration
// failed: " with kind EncoderSetupFailure.
std::expected<std::vector<platform::encoder::EncoderCandidate>, EncoderError> enumerate_h264_encoders(const EncoderBackend& backend,
    const std::optional<std::string>& render_node, bool hardware);

// How both encoders begin: the capture device's adapter, then every encoder of the class on any adapter
// (the errors of lookup_capture_adapter, then of enumerate_h264_encoders).
struct AdapterAndEncoders {
    CaptureAdapter adapter;
    std::vector<platform::encoder::EncoderCandidate> encoders;
};
std::expected<AdapterAndEncoders, EncoderError> find_adapter_and_h264_encoders(const EncoderSelectArgs& args,
    const EncoderBackend& backend, bool hardware);

// Makes a candidate's transform; the rejection text (name + ": activation failed: " + error) on failure.
std::expected<std::unique_ptr<platform::encoder::H264Transform>, std::string>
activate_candidate(const platform::encoder::EncoderCandidate& candidate, const std::string& name);

// Stores the identity and path; refuses an empty identity (kind AdapterMismatch). Telemetry mutex held.
std::expected<void, records::EncoderFailureKind> record_encoder_path(CaptureTelemetry& telemetry, const std::string& identity,
    records::EncoderPath path);

// avg_bitrate 0 leaves the bit rate unset.
platform::encoder::VideoType make_video_media_type(std::uint32_t width, std::uint32_t height, std::uint32_t fps_num,
    std::uint32_t fps_den, std::uint32_t avg_bitrate);

std::expected<void, std::string> apply_rate_control(platform::encoder::H264Transform& transform);
std::expected<void, std::string> apply_gop_size(platform::encoder::H264Transform& transform);
std::string mft_friendly_name(const platform::encoder::EncoderCandidate& candidate);
std::vector<std::uint8_t> read_sequence_header(const platform::encoder::H264Transform& transform);

// Configures a transform up to streaming in the order both encoders share (rate control and GOP before
// the output type, output before input). The failing step's rejection text, prefixed with the name.
std::expected<void, std::string> configure_h264_transform(platform::encoder::H264Transform& transform, const std::string& name,
    std::uint32_t width, std::uint32_t height);

// Whether a begin-streaming failure's text starts with the encoder's name (the software path's does).
enum class NameInStreamingFailure { Yes, No };

// One candidate brought to streaming in the order both encoders share: activation, `prepare` (the
// hardware path's device steps; may be empty), configure_h264_transform, begin streaming. The failing
// step's rejection text.
std::expected<std::unique_ptr<platform::encoder::H264Transform>, std::string>
open_h264_candidate(const platform::encoder::EncoderCandidate& candidate, const std::string& name, std::uint32_t width,
    std::uint32_t height, NameInStreamingFailure named,
    const std::function<std::expected<void, std::string>(platform::encoder::H264Transform&)>& prepare = {});

// Stores one encoded access unit: decode-time checks, the replay buffer push (under the store's lock)
// and the telemetry updates that both encoders make. `layer` is "hardware" or "software" (it names the
// failure texts).
std::expected<void, EncoderError> store_encoded_packet(Guarded<ReplayStore>& store, Guarded<CaptureTelemetry>& telemetry,
    platform::encoder::H264Packet packet, std::string_view layer);

// The same with the access unit's bytes already in their shared block (packet.data is not read).
std::expected<void, EncoderError> store_encoded_packet(Guarded<ReplayStore>& store, Guarded<CaptureTelemetry>& telemetry,
    SharedBytes bytes, const platform::encoder::H264Packet& packet, std::string_view layer);

// Sets the store's sequence header from `read` (run under the lock) while it has none; an encoder may
// give its header only with its first output.
void keep_sequence_header(Guarded<ReplayStore>& store, const std::function<std::vector<std::uint8_t>()>& read);

} // namespace mz::window_capture
