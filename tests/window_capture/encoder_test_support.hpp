/*
 * Provides a fake adapter, select arguments over it, and a backend that pairs a fake catalog with
 * a fixed environment. It also offers a generated BGRA frame and a copy of an encoder's replay
 * store. Tests chain them: fake_device feeds select_args, fake_backend supplies what selection
 * enumerates and which variables it reads, and stored_of reads back what was encoded.
 */
#pragma once
// Shared set-up of the encoder tests: devices, select arguments and frames.
#include "fakes/capture_fake.hpp"
#include "fakes/encoder_fake.hpp"
#include "window_capture/capture_encoder.hpp"
#include "window_capture/encoder_helpers.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mz::test {

inline std::shared_ptr<platform::capture::CaptureDevice> fake_device(std::string render_node, std::uint32_t luid_low = 0x1234)
{
    platform::capture::AdapterDescription d;
    // An empty render node marks a software adapter with no dedicated memory; any other node makes
    // a GPU with 1 << 30 bytes.
    d.description = render_node.empty() ? "software" : "gpu";
    d.luid.low = luid_low;
    d.vendor_id = 0x10DE;
    d.device_id = 0x2484;
    d.software = render_node.empty();
    d.dedicated_video_memory = render_node.empty() ? 0 : 1u << 30;
    // Moved last, after the empty() checks above have read it.
    d.render_node = std::move(render_node);
    return std::make_shared<fakes::FakeCaptureDevice>(d, std::nullopt);
}

inline window_capture::EncoderSelectArgs select_args(std::shared_ptr<platform::capture::CaptureDevice> device,
    std::uint32_t w = 64, std::uint32_t h = 32)
{
    window_capture::EncoderSelectArgs args;
    args.device = std::move(device);
    args.capture_width = w;
    args.capture_height = h;
    // Capture and encode sizes are equal, and each call gets its own telemetry.
    args.encode_width = w;
    args.encode_height = h;
    args.telemetry = std::make_shared<Guarded<window_capture::CaptureTelemetry>>(32);
    return args;
}

inline window_capture::EnvLookup fixed_env(std::map<std::string, std::string> values)
{
    // The map is copied into the lambda, and names missing from it read as unset, so fake_backend
    // with no env leaves every variable unset.
    return [values](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

inline window_capture::EncoderBackend fake_backend(FakeEncoderCatalog catalog, std::map<std::string, std::string> env = {})
{
    window_capture::EncoderBackend backend;
    backend.enumerate = fake_enumerator(std::move(catalog));
    backend.env = fixed_env(std::move(env));
    return backend;
}

// A BGRA picture with a moving diagonal pattern.
// A copy of what the encoder keeps for exports (the packets' bytes shared), taken under its lock.
inline window_capture::ReplayStore stored_of(const window_capture::CaptureEncoder& encoder)
{
    // Copies the store under its lock. value() fails rather than yield an empty store when the
    // lock hands back nothing.
    return encoder.replay_store()->with_locked([](const window_capture::ReplayStore& s) { return s; }).value();
}

inline std::vector<std::uint8_t> pattern_frame(std::uint32_t w, std::uint32_t h, std::uint32_t t)
{
    // Four bytes per pixel in B, G, R, A order. Channel values wrap at 256 through the casts,
    // alpha is always 255, and t shifts each channel so successive frames differ.
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x + t * 3);
            p[1] = static_cast<std::uint8_t>(y * 2 + t);
            p[2] = static_cast<std::uint8_t>((x ^ y) + t * 5);
            p[3] = 255;
        }
    return px;
}

} // namespace mz::test
