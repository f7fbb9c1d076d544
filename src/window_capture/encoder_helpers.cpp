/*
 * Builds the steps both H.264 encoder paths share, from finding the capture device's adapter and
 * listing encoder candidates to storing each encoded packet. Opening an encoder runs
 * find_adapter_and_h264_encoders and then open_h264_candidate. open_h264_candidate chains
 * activate_candidate, an optional caller step, configure_h264_transform (rate control, GOP, output
 * type, input type) and the start of streaming. Each encoded access unit then goes through
 * store_encoded_packet, which pushes it into the replay store under that store's lock and
 * afterwards updates the shared telemetry under the telemetry's own lock. Failures come back as
 * texts or as EncoderError values with a failure kind, not as exceptions.
 */
#include "window_capture/encoder_helpers.hpp"

#include "lib/native_log.hpp"
#include "replay/replay_buffer.hpp"

#include <cstdio>
#include <limits>

namespace mz::window_capture {

using platform::encoder::EncoderCandidate;
using platform::encoder::EncoderClass;
using platform::encoder::H264Packet;
using platform::encoder::H264Transform;
using platform::encoder::RateControlMode;
using records::EncoderFailureKind;

// Binds the production enumeration and the process environment; hardware_input_slots keeps the
// struct's default of 2.
EncoderBackend system_encoder_backend()
{
    EncoderBackend backend;
    backend.enumerate = platform::encoder::enumerate_h264_encoders;
    backend.env = process_environment();
    return backend;
}

std::string RateControlPlan::text() const
{
    // Only the Cbr plan leaves out max_bps, since that plan carries 0 there; any other mode prints
    // both figures.
    if (mode == RateControlMode::Cbr)
        return "Cbr { mean_bps: " + std::to_string(mean_bps) + " }";
    return "PeakConstrainedVbr { mean_bps: " + std::to_string(mean_bps) + ", max_bps: " + std::to_string(max_bps) + " }";
}

const std::vector<RateControlPlan>& rate_control_plans()
{
    // Built once, on the first call, and then shared. The order here is the order
    // apply_rate_control tries, so Cbr is preferred and PeakConstrainedVbr is the fallback, both
    // at the same 8 Mbit/s.
    static const std::vector<RateControlPlan> plans {
        { RateControlMode::Cbr, kEncodeBitrate, 0 },
        { RateControlMode::PeakConstrainedVbr, kEncodeBitrate, kEncodeBitrate },
    };
    return plans;
}

std::string capture_mode_prefix(std::uint32_t width, std::uint32_t height)
{
    return "capture " + std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(kEncodeFps) + "/1: ";
}

std::string adapter_identity_text(const platform::capture::AdapterLuid& luid, std::uint32_t vendor_id, std::uint32_t device_id)
{
    // 64 bytes hold the widest result: the fixed text is 21 characters and the four hex fields
    // take 24 to 32 digits, at most 54 bytes with the terminator. The high half is cast to 32 bits
    // so that %08x gets an unsigned value. Example: high 0, low 0x1a2b, vendor 0x1234, device
    // 0x5678 gives "luid:0000000000001a2b;vendor:1234;device:5678".
    char text[64];
    std::snprintf(text, sizeof text, "luid:%08x%08x;vendor:%04x;device:%04x", static_cast<std::uint32_t>(luid.high), luid.low,
        vendor_id, device_id);
    return text;
}

std::expected<CaptureAdapter, EncoderError> lookup_capture_adapter(const platform::capture::CaptureDevice* device)
{
    // A null device is reported with the pointer error code's description, without any call into
    // the device. Both failures here carry AdapterMismatch, so callers see an adapter problem, not
    // an encoder one.
    if (!device)
        return std::unexpected(EncoderError { "D3D11 device does not expose IDXGIDevice: "
                + platform::capture::CaptureError { platform::capture::kCodePointer, {} }.describe(),
            EncoderFailureKind::AdapterMismatch });
    auto adapter = device->adapter();
    if (!adapter)
        return std::unexpected(EncoderError { "D3D11 device adapter lookup failed: " + adapter.error().describe(),
            EncoderFailureKind::AdapterMismatch });
    // The identity text built here is what record_encoder_path later requires to be non-empty.
    return CaptureAdapter { adapter->luid, adapter_identity_text(adapter->luid, adapter->vendor_id, adapter->device_id),
        adapter->render_node };
}

std::expected<std::vector<EncoderCandidate>, EncoderError> enumerate_h264_encoders(const EncoderBackend& backend,
    const std::optional<std::string>& render_node, bool hardware)
{
    const std::string word = hardware ? "hardware" : "software";
    // A backend without an enumerator yields an empty list, not an error; the open functions then
    // report that no encoder is available.
    if (!backend.enumerate)
        return std::vector<EncoderCandidate> {};
    auto found = backend.enumerate(hardware ? EncoderClass::Hardware : EncoderClass::Software, render_node);
    // Example: a software listing that fails with error "E" becomes "software H.264 MFT
    // enumeration failed: E".
    if (!found)
        return std::unexpected(EncoderError { word + " H.264 MFT enumeration failed: " + found.error(),
            EncoderFailureKind::EncoderSetupFailure });
    return std::move(*found);
}

std::expected<AdapterAndEncoders, EncoderError> find_adapter_and_h264_encoders(const EncoderSelectArgs& args,
    const EncoderBackend& backend, bool hardware)
{
    // The adapter lookup runs first, so a bad device fails before any enumeration. The nullopt
    // render node lists the encoders of every adapter, not just the capture adapter.
    auto adapter = lookup_capture_adapter(args.device.get());
    if (!adapter)
        return std::unexpected(adapter.error());
    auto encoders = enumerate_h264_encoders(backend, std::nullopt, hardware);
    if (!encoders)
        return std::unexpected(encoders.error());
    return AdapterAndEncoders { std::move(*adapter), std::move(*encoders) };
}

std::expected<std::unique_ptr<H264Transform>, std::string> activate_candidate(const EncoderCandidate& candidate, const std::string& name)
{
    // A candidate without an activation function fails like a failed activation, with the same
    // name prefix, so the open loop moves on to the next candidate.
    if (!candidate.activate)
        return std::unexpected(name + ": activation failed: 0x80004003");
    auto activated = candidate.activate();
    if (!activated)
        return std::unexpected(name + ": activation failed: " + activated.error());
    return std::move(*activated);
}

std::expected<void, EncoderFailureKind> record_encoder_path(CaptureTelemetry& telemetry, const std::string& identity,
    records::EncoderPath path)
{
    // The check comes before either assignment, so a refused call leaves the telemetry unchanged.
    if (identity.empty())
        return std::unexpected(EncoderFailureKind::AdapterMismatch);
    telemetry.adapter_identity = identity;
    telemetry.encoder_path = path;
    return {};
}

platform::encoder::VideoType make_video_media_type(std::uint32_t width, std::uint32_t height, std::uint32_t fps_num,
    std::uint32_t fps_den, std::uint32_t avg_bitrate)
{
    platform::encoder::VideoType type;
    type.width = width;
    type.height = height;
    type.fps_num = fps_num;
    type.fps_den = fps_den;
    type.avg_bitrate = avg_bitrate;
    return type;
}

std::expected<void, std::string> apply_rate_control(H264Transform& transform)
{
    // Holds only the last plan's failure. When both plans fail, the text names the
    // PeakConstrainedVbr plan and its error, and the Cbr error is dropped.
    std::string last_error = "no rate control plan was attempted";
    for (const auto& plan : rate_control_plans()) {
        // The first plan the transform accepts ends the loop, so PeakConstrainedVbr is tried only
        // after Cbr is refused.
        auto applied = transform.set_rate_control(plan.mode, plan.mean_bps, plan.max_bps);
        if (applied)
            return {};
        const char* step = "rate control mode setup failed: ";
        last_error = plan.text() + ": " + step + applied.error();
    }
    return std::unexpected(last_error);
}

std::expected<void, std::string> apply_gop_size(H264Transform& transform)
{
    if (auto set = transform.set_gop_size(kGopSize); !set)
        return std::unexpected("GOP size setup failed: " + set.error());
    // A successful set is not taken as proof, so the value is read back and compared. Example: a
    // readback of 120 fails with "GOP not applied: requested 60, read back 120".
    auto read = transform.gop_size();
    if (!read)
        return std::unexpected("GOP size readback failed: " + read.error());
    if (*read != kGopSize)
        return std::unexpected("GOP not applied: requested " + std::to_string(kGopSize) + ", read back " + std::to_string(*read));
    return {};
}

std::string mft_friendly_name(const EncoderCandidate& candidate)
{
    return candidate.friendly_name.empty() ? std::string("unnamed hardware H.264 MFT") : candidate.friendly_name;
}

std::vector<std::uint8_t> read_sequence_header(const H264Transform& transform)
{
    return transform.sequence_header();
}

std::expected<void, std::string> configure_h264_transform(H264Transform& transform, const std::string& name, std::uint32_t width,
    std::uint32_t height)
{
    // A rate control failure rejects this candidate, while a GOP failure below is only logged and
    // configuration goes on.
    if (auto rc = apply_rate_control(transform); !rc)
        return std::unexpected(name + ": MFT rate control setup failed: " + rc.error());
    if (auto gop = apply_gop_size(transform); !gop)
        log_line("[capture-encoder] " + name + ": GOP size not applied (" + gop.error()
            + "); replay exports may fail with MissingKeyframeCoverage");
    // The output type is set before the input type. Only the output type carries the 8 Mbit/s bit
    // rate and the profile; the input type passes 0 for the bit rate.
    auto output = make_video_media_type(width, height, kEncodeFps, 1, kEncodeBitrate);
    output.profile = kBaselineProfile;
    if (auto set = transform.set_output_type(output); !set)
        return std::unexpected(name + ": MFT H.264 output type setup failed: " + set.error());
    if (auto set = transform.set_input_type(make_video_media_type(width, height, kEncodeFps, 1, 0)); !set)
        return std::unexpected(name + ": MFT NV12 input type setup failed: " + set.error());
    return {};
}

std::expected<std::unique_ptr<H264Transform>, std::string> open_h264_candidate(const EncoderCandidate& candidate,
    const std::string& name, std::uint32_t width, std::uint32_t height, NameInStreamingFailure named,
    const std::function<std::expected<void, std::string>(H264Transform&)>& prepare)
{
    auto activated = activate_candidate(candidate, name);
    if (!activated)
        return std::unexpected(activated.error());
    // A reference into the owned transform. On any later failure the unique_ptr held in activated
    // is dropped on return, which destroys the partly configured transform.
    auto& transform = **activated;
    // prepare runs between activation and configuration, so its steps come before any media type
    // is set; an empty function is skipped.
    if (prepare) {
        if (auto prepared = prepare(transform); !prepared)
            return std::unexpected(prepared.error());
    }
    if (auto configured = configure_h264_transform(transform, name, width, height); !configured)
        return std::unexpected(configured.error());
    // Only this step's text can lack the name: NameInStreamingFailure::No leaves it off, while the
    // activation and configuration texts already carry it.
    if (auto began = transform.begin_streaming(); !began)
        return std::unexpected((named == NameInStreamingFailure::Yes ? name + ": " : std::string())
            + "MFT begin streaming notification failed: " + began.error());
    return std::move(*activated);
}

std::expected<void, EncoderError> store_encoded_packet(Guarded<ReplayStore>& store, Guarded<CaptureTelemetry>& telemetry,
    H264Packet packet, std::string_view layer)
{
    // Copies packet.data into a SharedBytes block and hands it to the overload that takes ready
    // bytes, which never reads packet.data.
    auto bytes = SharedBytes::copy_of(std::span<const std::uint8_t>(packet.data));
    return store_encoded_packet(store, telemetry, std::move(bytes), packet, layer);
}

void keep_sequence_header(Guarded<ReplayStore>& store, const std::function<std::vector<std::uint8_t>()>& read)
{
    (void)store.with_locked([&](ReplayStore& s) {
        // read is called only while the store has no header, so the first non-empty header is
        // kept. Later calls then cost one lock and no read, and an empty result is simply read
        // again on the next call. A failure to take the lock is ignored.
        if (s.sequence_header.empty())
            s.sequence_header = read();
    });
}

std::expected<void, EncoderError> store_encoded_packet(Guarded<ReplayStore>& store, Guarded<CaptureTelemetry>& telemetry,
    SharedBytes bytes, const H264Packet& packet, std::string_view layer)
{
    const std::string prefix(layer);
    // Packets without a decode time skip these checks. Example: dts -1 is refused as outside the
    // timeline, dts 500 with pts 1000 is refused as reordered, and dts 1000 with pts 1000 passes.
    if (packet.dts_100ns) {
        // A decode time that differs from the presentation time means reordered (B-frame) output.
        if (*packet.dts_100ns < 0)
            return std::unexpected(EncoderError { prefix + " H.264 decode timestamp exceeds the supported timeline",
                EncoderFailureKind::UnsupportedPacketTiming });
        if (*packet.dts_100ns != packet.pts_100ns)
            return std::unexpected(EncoderError { "reordered H.264 output is unsupported by replay MP4 v1",
                EncoderFailureKind::UnsupportedPacketTiming });
    }
    // Size, pts and keyframe are read out before stored is built, because bytes is moved into
    // stored and stored is then moved into the buffer.
    const std::uint64_t size = bytes.size();
    const std::int64_t pts = packet.pts_100ns;
    const bool keyframe = packet.keyframe;
    ReplayPacket stored { std::move(bytes), pts, packet.duration_100ns, keyframe };
    note_nal_ranges(stored);
    struct Counts {
        std::uint64_t evicted = 0;
        std::uint64_t gaps = 0;
    };
    // The push and the read of the buffer's running eviction and gap totals happen in one hold of
    // the store lock, so the totals match this push. The outer expected says whether the lock was
    // taken, the inner one whether the buffer accepted the packet.
    auto pushed = store.with_locked([&](ReplayStore& s) -> std::expected<Counts, ReplayBufferError> {
        if (auto refused = push_replay_packet(s.buffer, std::move(stored)); !refused)
            return std::unexpected(refused.error());
        return Counts { s.buffer.evicted_packets, s.buffer.coverage_gaps };
    });
    if (!pushed)
        return std::unexpected(EncoderError { prefix + " replay buffer is unavailable", EncoderFailureKind::EncoderRuntimeFailure });
    if (!*pushed) {
        const ReplayBufferError refusal = pushed->error();
        // Timestamp regressions count as timing problems, byte overflow as backpressure, and any
        // other refusal as an invalid packet. The kind is both recorded in telemetry and returned.
        const EncoderFailureKind kind = refusal == ReplayBufferError::TimestampRegression ? EncoderFailureKind::UnsupportedPacketTiming
            : refusal == ReplayBufferError::ByteOverflow ? EncoderFailureKind::Backpressure
                                                         : EncoderFailureKind::InvalidPacket;
        (void)telemetry.with_locked([&](CaptureTelemetry& t) { record_encoder_failure(t, kind); });
        return std::unexpected(EncoderError { prefix + " replay buffer rejected a packet: " + to_string(refusal), kind });
    }
    auto first = telemetry.with_locked([&](CaptureTelemetry& t) -> std::optional<EncoderFailureKind> {
        // Checked under the telemetry lock: a packet that arrives before any encoder path was
        // recorded is a setup failure, and a negative pts is an invalid packet. Either case is
        // recorded and returned instead of updating the counters.
        const std::optional<EncoderFailureKind> guard = !t.encoder_path ? std::optional(EncoderFailureKind::EncoderSetupFailure)
            : pts < 0                                                   ? std::optional(EncoderFailureKind::InvalidPacket)
                                                                        : std::nullopt;
        if (guard) {
            record_encoder_failure(t, *guard);
            return guard;
        }
        // The first accepted pts is set once, while the last one is overwritten on every packet.
        if (!t.first_packet_pts_100ns)
            t.first_packet_pts_100ns = pts;
        t.last_packet_pts_100ns = pts;
        ++t.submitted_packets;
        return std::nullopt;
    });
    if (!first)
        return std::unexpected(EncoderError { "window capture status is unavailable", EncoderFailureKind::EncoderRuntimeFailure });
    if (*first)
        return std::unexpected(EncoderError { "invalid " + prefix + " packet", **first });
    (void)telemetry.with_locked([&](CaptureTelemetry& t) {
        // Assigned rather than added, because the buffer's figures are already running totals.
        t.replay_evicted_packets = (*pushed)->evicted;
        t.replay_coverage_gaps = (*pushed)->gaps;
        if (keyframe)
            ++t.replay_keyframes;
        // Saturating add: with replay_bytes at the maximum minus 10 and a size of 20, the total
        // stays at the maximum instead of wrapping.
        t.replay_bytes = size > std::numeric_limits<std::uint64_t>::max() - t.replay_bytes
            ? std::numeric_limits<std::uint64_t>::max()
            : t.replay_bytes + size;
    });
    return {};
}

} // namespace mz::window_capture
