/*
 * Implements the hardware H.264 encode path and the choice between hardware and software encoders.
 * The asynchronous adapter posts events on its own thread into an inbox that folds them into
 * counters. The encoder takes those counters at each drain: NeedInput adds permits, and HaveOutput
 * fetches packets into the replay store. A frame is submitted only after a drain, and only when a
 * permit and an NV12 surface held by nothing but the pool are both available. Selection tries
 * hardware first and falls back to software only for three failure kinds, unless an environment
 * switch forces software.
 */
#include "window_capture/encoder_hardware.hpp"

#include "lib/native_log.hpp"
#include "window_capture/nv12_converter.hpp"
#include "window_capture/encoder_software.hpp"

#include <algorithm>
#include <cstring>

namespace mz::window_capture {

using platform::encoder::EncoderEvent;
using records::EncoderFailureKind;

void EncoderEventInbox::post(EncoderEvent event)
{
    // The callback is copied under the lock and run after the lock is released, so a wake that
    // drains the inbox cannot deadlock. The shared pointer keeps the function alive even if
    // set_on_post replaces it meanwhile.
    std::shared_ptr<const std::function<void()>> on_post;
    {
        std::lock_guard lock(m_mutex);
        switch (event) {
        case EncoderEvent::NeedInput: ++m_pending.need_input; break;
        case EncoderEvent::HaveOutput: ++m_pending.have_output; break;
        case EncoderEvent::DrainComplete: ++m_pending.drain_complete; break;
        // Failure is a flag rather than a counter, and take never clears it, so every later drain
        // reports the failure again.
        case EncoderEvent::Failure: m_failed = true; break;
        }
        on_post = m_on_post;
    }
    m_posted.notify_all();
    if (on_post)
        (*on_post)();
}

void EncoderEventInbox::set_on_post(std::function<void()> on_post)
{
    // An empty function is stored as null, so post skips the call.
    auto shared = on_post ? std::make_shared<const std::function<void()>>(std::move(on_post)) : nullptr;
    std::lock_guard lock(m_mutex);
    m_on_post = std::move(shared);
}

EncoderEventInbox::Taken EncoderEventInbox::take()
{
    std::lock_guard lock(m_mutex);
    // Only the counts are reset; the failure and disconnected flags are copied out but stay set.
    Taken out = m_pending;
    out.failure = m_failed;
    out.disconnected = m_disconnected;
    m_pending = {};
    return out;
}

bool EncoderEventInbox::wait_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate sees events already posted but not yet taken, so it returns true at once for
    // those; it returns false on a timeout with nothing pending.
    return m_posted.wait_for(lock, timeout,
        [&] { return m_pending.need_input || m_pending.have_output || m_pending.drain_complete || m_failed || m_disconnected; });
}

void EncoderEventInbox::disconnect()
{
    std::lock_guard lock(m_mutex);
    m_disconnected = true;
}

std::unique_ptr<HardwareH264Encoder> HardwareH264Encoder::create(std::unique_ptr<platform::encoder::H264Transform> transform,
    std::uint32_t width, std::uint32_t height, SharedTelemetry telemetry, std::size_t input_slots)
{
    std::unique_ptr<HardwareH264Encoder> encoder(new HardwareH264Encoder());
    encoder->m_width = width;
    encoder->m_height = height;
    encoder->m_telemetry = std::move(telemetry);
    // The sequence header is read from the transform here, before the transform is moved into the
    // adapter below.
    keep_sequence_header(encoder->m_store, [&] { return read_sequence_header(*transform); });
    // The pool gets the larger of kNv12SurfacePoolSize and input_slots + 2 surfaces: 3 input slots
    // give 5 surfaces, and 1 slot gives 4. Each surface is zero-filled to its NV12 length.
    for (std::size_t i = 0; i < std::max(kNv12SurfacePoolSize, input_slots + 2); ++i) {
        auto surface = std::make_shared<platform::encoder::Nv12Surface>();
        surface->width = width;
        surface->height = height;
        surface->bytes.assign(nv12_length(width, height), 0);
        encoder->m_pool.push_back(PooledSurface { std::move(surface), std::nullopt });
    }
    encoder->m_inbox = std::make_shared<EncoderEventInbox>();
    // The sink holds the inbox, not the encoder: events after teardown land harmlessly.
    encoder->m_async = platform::encoder::AsyncH264Encoder::start(
        std::move(transform), [inbox = encoder->m_inbox](EncoderEvent e) { inbox->post(e); }, input_slots);
    return encoder;
}

HardwareH264Encoder::~HardwareH264Encoder()
{
    // Flush and end of streaming; output still inside the encoder is discarded.
    if (m_async)
        m_async->shutdown();
    // The inbox may outlive the encoder through the sink's shared pointer, so it is marked
    // disconnected after the adapter shuts down.
    if (m_inbox)
        m_inbox->disconnect();
}

HardwareH264Encoder::PooledSurface* HardwareH264Encoder::free_surface()
{
    for (auto& s : m_pool) {
        // A use count of 1 means only the pool holds the surface. The copy passed to process_input
        // raises the count while anything else still holds it.
        if (s.surface.use_count() == 1)
            return &s;
    }
    return nullptr;
}

bool HardwareH264Encoder::can_take_frame() const
{
    // Both conditions that submit_surface checks: a permit and a free surface.
    if (m_permits == 0)
        return false;
    return std::any_of(m_pool.begin(), m_pool.end(), [](const PooledSurface& s) { return s.surface.use_count() == 1; });
}

std::expected<void, EncoderError> HardwareH264Encoder::drain_output()
{
    const auto taken = m_inbox->take();
    if (taken.disconnected)
        return std::unexpected(EncoderError { "hardware H.264 MFT event channel disconnected",
            EncoderFailureKind::EncoderRuntimeFailure });
    // Permits accumulate: two NeedInput events give two permits, and each accepted submit uses
    // one.
    m_permits += taken.need_input;
    // One fetch per HaveOutput event. The first failed fetch returns, and the rest of this take's
    // count is dropped.
    for (std::uint64_t i = 0; i < taken.have_output; ++i) {
        if (auto fetched = fetch_one_output(); !fetched)
            return fetched;
    }
    // Failure is reported only after the outputs already signalled have been fetched and stored.
    if (taken.failure)
        return std::unexpected(EncoderError { "hardware H.264 MFT event delivery failed", EncoderFailureKind::EncoderRuntimeFailure });
    return {};
}

std::expected<void, EncoderError> HardwareH264Encoder::fetch_one_output()
{
    auto packet = m_async->process_output();
    if (!packet)
        return std::unexpected(EncoderError { "hardware H.264 MFT returned an output event without a sample",
            EncoderFailureKind::InvalidPacket });
    // The sequence header is refreshed from the adapter after every output, before the packet is
    // stored.
    keep_sequence_header(m_store, [&] { return m_async->sequence_header(); });
    return store_encoded_packet(m_store, *m_telemetry, std::move(*packet), "hardware");
}

std::expected<void, EncoderError> HardwareH264Encoder::submit_frame(PacedFrame frame, std::uint64_t)
{
    // A missing capture frame is reported with a fixed error code as a GPU conversion failure.
    if (!frame.capture_frame)
        return std::unexpected(EncoderError { "capture frame surface access failed: 0x80004003",
            EncoderFailureKind::GpuConversionFailure });
    auto surface = frame.capture_frame->surface();
    if (!surface)
        return std::unexpected(EncoderError { "capture frame surface access failed: " + surface.error().describe(),
            EncoderFailureKind::GpuConversionFailure });
    return submit_surface(*surface, frame.slot_100ns, frame.follow);
}

std::expected<void, EncoderError> HardwareH264Encoder::submit_surface(const platform::capture::FrameSurface& src,
    std::int64_t slot, const std::optional<FollowGeometry>& follow)
{
    // Draining first counts any new NeedInput permits and stores pending output before the permit
    // check.
    if (auto drained = drain_output(); !drained)
        return drained;
    if (m_permits == 0)
        return std::unexpected(EncoderError { "hardware H.264 input submitted without an MFT NeedInput permit",
            EncoderFailureKind::EncoderRuntimeFailure });
    PooledSurface* target = free_surface();
    if (!target)
        return std::unexpected(EncoderError { "hardware H.264 input submitted without a free NV12 surface",
            EncoderFailureKind::Backpressure });
    auto& nv12 = *target->surface;
    if (follow) {
        // The border is repainted only when this surface last held a different geometry or none.
        // For 1920x1080, 2,073,600 luma bytes are set to 0 and the rest to 0x80.
        if (target->applied_follow != follow) {
            // Black around the followed picture: Y 0, Cb/Cr 0x80.
            const std::size_t luma = std::size_t(m_width) * m_height;
            std::memset(nv12.bytes.data(), 0, luma);
            std::memset(nv12.bytes.data() + luma, 0x80, nv12.bytes.size() - luma);
            target->applied_follow = follow;
        }
        // The source must cover the followed region, which is then scaled into its destination
        // rectangle.
        if (!src.data || follow->source_width > src.width || follow->source_height > src.height)
            return std::unexpected(EncoderError { "GPU BGRA to NV12 conversion failed: frame smaller than its follow geometry",
                EncoderFailureKind::GpuConversionFailure });
        if (auto scaled = m_scaler.scale(src.data, src.stride, follow->source_width, follow->source_height, nv12, follow->dst_x,
                follow->dst_y, follow->dst_width, follow->dst_height);
            !scaled)
            return std::unexpected(EncoderError { "GPU BGRA to NV12 conversion failed: " + scaled.error(),
                EncoderFailureKind::GpuConversionFailure });
    } else {
        // The unscaled path needs the full encode size and a stride of at least 4 bytes per pixel:
        // width 1920 needs a stride of 7680 or more.
        if (!src.data || src.width < m_width || src.height < m_height || src.stride < std::uint64_t(m_width) * 4)
            return std::unexpected(EncoderError { "GPU BGRA to NV12 conversion failed: frame smaller than the encode size",
                EncoderFailureKind::GpuConversionFailure });
        const std::size_t luma = std::size_t(m_width) * m_height;
        // The Y plane starts the buffer and the interleaved chroma follows the luma bytes, both
        // with a pitch of m_width.
        convert_bgra_to_nv12_planes(src.data, src.stride, m_width, m_height, nv12.bytes.data(), m_width, nv12.bytes.data() + luma,
            m_width);
        // The conversion overwrote the whole surface, so a later follow frame on it must repaint
        // the border.
        target->applied_follow.reset();
    }
    if (auto accepted = m_async->process_input(target->surface, slot, kHardwareSampleDuration100ns); !accepted)
        return std::unexpected(EncoderError { "hardware H.264 ProcessInput failed: " + accepted.error(),
            EncoderFailureKind::EncoderRuntimeFailure });
    // A permit is used only once the adapter has accepted the input.
    --m_permits;
    return {};
}

std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> open_hardware_h264_encoder(const EncoderSelectArgs& args,
    const EncoderBackend& backend)
{
    auto found = find_adapter_and_h264_encoders(args, backend, true);
    if (!found)
        return std::unexpected(found.error());
    const auto& adapter = found->adapter;
    auto& any = found->encoders;
    std::vector<platform::encoder::EncoderCandidate> mine;
    // An empty render node leaves the matching list empty, which leads to one of the two errors
    // below.
    if (!adapter.render_node.empty()) {
        auto filtered = enumerate_h264_encoders(backend, adapter.render_node, true);
        if (!filtered)
            return std::unexpected(filtered.error());
        mine = std::move(*filtered);
    }
    // No encoder at all gives HardwareUnavailable, while encoders that exist but none on this
    // adapter give AdapterMismatch. The selector falls back to software for both.
    if (any.empty() && mine.empty())
        return std::unexpected(EncoderError { "no Media Foundation hardware H.264 encoder is available",
            EncoderFailureKind::HardwareUnavailable });
    if (mine.empty())
        return std::unexpected(EncoderError { "no Media Foundation hardware H.264 encoder matches the capture adapter",
            EncoderFailureKind::AdapterMismatch });
    // When only the adapter-filtered enumeration found encoders, the adapter-LUID path is
    // recorded.
    const auto path = any.empty() ? records::EncoderPath::MediaFoundationHardwareAdapterLuidH264
                                  : records::EncoderPath::MediaFoundationHardwareH264;
    any.clear();
    // An absent result means the status could not be reached, which is a setup failure with no
    // fallback. A false result means the policy refused the path, which is a mismatch and does
    // fall back.
    auto recorded = args.telemetry->with_locked([&](CaptureTelemetry& t) { return record_encoder_path(t, adapter.identity, path); });
    if (!recorded)
        return std::unexpected(EncoderError { "window capture status is unavailable", EncoderFailureKind::EncoderSetupFailure });
    if (!*recorded)
        return std::unexpected(EncoderError { "hardware policy rejected", EncoderFailureKind::AdapterMismatch });

    const std::uint32_t width = args.encode_width, height = args.encode_height;
    std::string last_rejection = "no candidate was activated";
    std::uint64_t gpu_aware = 0;
    // Candidates are tried in order and the first that opens wins. Each rejection overwrites
    // last_rejection, and gpu_aware counts the candidates that passed the GPU-aware check.
    for (auto& candidate : mine) {
        const std::string name = mft_friendly_name(candidate);
        auto opened = open_h264_candidate(candidate, name, width, height, NameInStreamingFailure::No,
            [&](platform::encoder::H264Transform& transform) -> std::expected<void, std::string> {
                if (!transform.gpu_aware())
                    return std::unexpected(name + ": MFT is not MF_SA_D3D11_AWARE");
                ++gpu_aware;
                if (auto bound = transform.set_device(adapter.render_node); !bound)
                    return std::unexpected(name + ": MFT D3D manager setup failed: " + bound.error());
                return {};
            });
        if (!opened) {
            last_rejection = opened.error();
            continue;
        }
        return HardwareH264Encoder::create(std::move(*opened), width, height, args.telemetry, backend.hardware_input_slots);
    }
    // When every candidate is rejected the error kind is EncoderSetupFailure. That kind is outside
    // the fallback set, so selection returns this error without trying software.
    return std::unexpected(EncoderError { capture_mode_prefix(width, height)
            + "no same-adapter hardware H.264 MFT accepted D3D11 NV12 surfaces; candidates=" + std::to_string(mine.size())
            + "; d3d11Aware=" + std::to_string(gpu_aware) + "; lastRejection=" + last_rejection,
        EncoderFailureKind::EncoderSetupFailure });
}

std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> select_h264_encoder(const EncoderSelectArgs& args,
    const EncoderBackend& backend)
{
    if (backend.env) {
        // Only the exact value "1" forces software; hardware is then skipped entirely, including
        // its telemetry.
        if (auto forced = backend.env("MIRELO_ZANDIT_FORCE_SOFTWARE_ENCODER"); forced && *forced == "1")
            return open_software_h264_encoder(args, backend);
    }
    auto hardware = open_hardware_h264_encoder(args, backend);
    if (hardware)
        return hardware;
    const EncoderError& failure = hardware.error();
    // Every other kind, for example EncoderSetupFailure or EncoderRuntimeFailure, is returned as
    // is, without trying software.
    if (failure.kind != EncoderFailureKind::HardwareUnavailable && failure.kind != EncoderFailureKind::AdapterMismatch
        && failure.kind != EncoderFailureKind::GpuConversionFailure)
        return std::unexpected(failure);
    const std::string rejection = std::string(records::log_name(failure.kind)) + ": " + failure.message.value_or("<none>");
    log_line("[capture-encoder] hardware layer failed, falling back to software: " + rejection);
    (void)args.telemetry->with_locked([&](CaptureTelemetry& t) { t.last_hardware_rejection = rejection; });
    auto software = open_software_h264_encoder(args, backend);
    // Both layers' messages are joined, and the software failure's kind is kept.
    if (!software)
        return std::unexpected(EncoderError { "hardware layer failed: " + failure.message.value_or("<none>")
                + "; software layer failed: " + software.error().message.value_or("<none>"),
            software.error().kind });
    return software;
}

std::expected<std::unique_ptr<CaptureEncoder>, EncoderError> select_h264_encoder(const EncoderSelectArgs& args)
{
    return select_h264_encoder(args, system_encoder_backend());
}

} // namespace mz::window_capture
