/*
 * Opens the software H.264 encoder and runs it synchronously. Each submitted frame is converted
 * from BGRA to NV12, fed to the transform and drained at once into the encoder's own replay store.
 * open_software_h264_encoder tries the software candidates in order and builds the encoder only
 * around the first one that reaches streaming. submit_frame gets the frame's surface,
 * submit_surface checks order and size, converts the frame and calls process_input, and
 * drain_software_output stores each packet until the transform asks for more input.
 */
#include "window_capture/encoder_software.hpp"

#include "window_capture/nv12_converter.hpp"

namespace mz::window_capture {

using platform::encoder::OutputPoll;
using records::EncoderFailureKind;

namespace {

EncoderError setup_error(std::string message)
{
    return EncoderError { std::move(message), EncoderFailureKind::EncoderSetupFailure };
}

} // namespace

std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> open_software_h264_encoder(const EncoderSelectArgs& args,
    const EncoderBackend& backend)
{
    // false selects software encoders; an empty list is reported below as HardwareUnavailable.
    auto found = find_adapter_and_h264_encoders(args, backend, false);
    if (!found)
        return std::unexpected(found.error());
    const auto& adapter = found->adapter;
    const auto& candidates = found->encoders;
    if (candidates.empty())
        return std::unexpected(EncoderError { "no Media Foundation software H.264 encoder is available",
            EncoderFailureKind::HardwareUnavailable });
    const std::uint32_t width = args.encode_width, height = args.encode_height;
    std::string last_rejection = "no candidate was activated";
    // A candidate that fails at any step up to streaming is skipped and its text kept, so the
    // final error names only the last rejection.
    for (auto& candidate : candidates) {
        auto opened = open_h264_candidate(candidate, mft_friendly_name(candidate), width, height, NameInStreamingFailure::Yes);
        if (!opened) {
            last_rejection = opened.error();
            continue;
        }
        // Once a candidate has opened, a failure to record the path ends the search; the next
        // candidate is not tried.
        auto recorded = args.telemetry->with_locked([&](CaptureTelemetry& t) {
            return record_encoder_path(t, adapter.identity, records::EncoderPath::MediaFoundationSoftwareH264);
        });
        if (!recorded)
            return std::unexpected(setup_error("window capture status is unavailable"));
        if (!*recorded)
            return std::unexpected(EncoderError { "software policy rejected", recorded->error() });
        std::unique_ptr<SoftwareH264Encoder> encoder(new SoftwareH264Encoder());
        // The header is read from the newly opened transform before the transform moves into the
        // encoder, so the store has it whenever the transform can give it before any output.
        keep_sequence_header(encoder->m_store, [&] { return read_sequence_header(**opened); });
        encoder->m_transform = std::move(*opened);
        encoder->m_telemetry = args.telemetry;
        encoder->m_width = width;
        encoder->m_height = height;
        return encoder;
    }
    // Example with two failed candidates at 1280x720: "capture 1280x720@60/1: no software H.264
    // MFT accepted NV12 input; candidates=2; lastRejection=" followed by the second candidate's
    // text.
    return std::unexpected(setup_error(capture_mode_prefix(width, height) + "no software H.264 MFT accepted NV12 input; candidates="
        + std::to_string(candidates.size()) + "; lastRejection=" + last_rejection));
}

SoftwareH264Encoder::~SoftwareH264Encoder()
{
    // Flush and end of streaming: output still inside the encoder is dropped.
    if (m_transform)
        m_transform->flush();
}

std::expected<void, EncoderError> SoftwareH264Encoder::submit_frame(PacedFrame frame, std::uint64_t pending_frames)
{
    // A missing frame and a failed surface access both count as GPU conversion failures.
    if (!frame.capture_frame)
        return std::unexpected(EncoderError { "capture frame surface access failed: 0x80004003",
            EncoderFailureKind::GpuConversionFailure });
    auto surface = frame.capture_frame->surface();
    if (!surface)
        return std::unexpected(EncoderError { "capture frame surface access failed: " + surface.error().describe(),
            EncoderFailureKind::GpuConversionFailure });
    return submit_surface(*surface, frame.slot_100ns, pending_frames);
}

std::expected<void, EncoderError> SoftwareH264Encoder::submit_surface(const platform::capture::FrameSurface& surface,
    std::int64_t slot, std::uint64_t /*pending_frames*/)
{
    // The handler thinned the stream before the copy; a frame that reaches here is encoded. Only the
    // order is checked, as the sample times must rise.
    if (m_last_submitted_slot_100ns && slot <= *m_last_submitted_slot_100ns)
        return {};
    // The slot is recorded before the surface is checked, so a frame refused for its mapping still
    // advances the order check. Example: after slot 1000, a frame at 1000 or 900 is dropped with
    // success and one at 1100 is taken. The stride must hold width times 4 bytes of BGRA, computed
    // in 64 bits.
    m_last_submitted_slot_100ns = slot;
    // The frame's pixels are already in memory (the capture copied them); they must cover the encode size.
    if (!surface.data || surface.stride < std::uint64_t(m_width) * 4 || surface.width < m_width || surface.height < m_height)
        return std::unexpected(EncoderError { "software input staging returned an invalid mapping", EncoderFailureKind::InvalidPacket });
    platform::encoder::Nv12Image image;
    image.width = m_width;
    image.height = m_height;
    // When the transform exposes its input planes, the conversion writes into them; otherwise the
    // frame goes through m_nv12_bytes.
    if (auto planes = m_transform->input_planes()) {
        // Straight into the encoder's own picture: one pass over the frame instead of a pass and a copy.
        convert_bgra_to_nv12_planes(surface.data, surface.stride, m_width, m_height, planes->y, planes->y_pitch, planes->uv,
            planes->uv_pitch);
        image.y = planes->y;
        image.y_pitch = planes->y_pitch;
        image.uv = planes->uv;
        image.uv_pitch = planes->uv_pitch;
    } else {
        // The fallback buffer is tightly packed: a Y plane of width times height bytes, then the
        // interleaved UV plane, both with a pitch of width. For 1280x720, UV starts at byte
        // 921600.
        convert_bgra_to_nv12(surface.data, surface.stride, m_width, m_height, m_nv12_bytes);
        image.y = m_nv12_bytes.data();
        image.y_pitch = m_width;
        image.uv = m_nv12_bytes.data() + std::size_t(m_width) * m_height;
        image.uv_pitch = m_width;
    }
    // Every accepted input is followed by a full drain, so encoding runs on the caller's thread.
    if (auto accepted = m_transform->process_input(image, slot, kSoftwareSampleDuration100ns); !accepted)
        return std::unexpected(EncoderError { "software H.264 ProcessInput failed: " + accepted.error(),
            EncoderFailureKind::EncoderRuntimeFailure });
    return drain_software_output();
}

std::expected<void, EncoderError> SoftwareH264Encoder::drain_software_output()
{
    // Polls until the transform asks for more input. 1024 polls without that request count as a
    // runtime failure, so a transform that keeps producing output cannot hold the thread forever.
    for (int calls = 0;; ++calls) {
        if (calls >= kSoftwareOutputIterationLimit)
            return std::unexpected(EncoderError { "software H.264 output pump exceeded the iteration limit",
                EncoderFailureKind::EncoderRuntimeFailure });
        SharedBytes bytes;
        // The output is copied into a shared block inside the callback.
        OutputPoll poll = m_transform->process_output_to([&](std::span<const std::uint8_t> out) {
            bytes = SharedBytes::copy_of(out);
        });
        if (poll.status == OutputPoll::Status::NeedMoreInput)
            return {};
        if (poll.status == OutputPoll::Status::Failed)
            return std::unexpected(EncoderError { "software H.264 ProcessOutput failed: " + poll.error,
                EncoderFailureKind::EncoderRuntimeFailure });
        // Checked before every store, because the header may become available only once output has
        // started.
        keep_sequence_header(m_store, [&] { return read_sequence_header(*m_transform); });
        // A store failure ends the drain and is returned unchanged; any later output stays in the
        // transform.
        if (auto stored = store_encoded_packet(m_store, *m_telemetry, std::move(bytes), poll.packet, "software"); !stored)
            return stored;
    }
}

} // namespace mz::window_capture
