/*
 * Fakes for encoder selection and the frame path. FakeH264Transform takes every outcome from a
 * shared FakeTransformScript and records what it was fed. process_input waits on the script's
 * gate, copies the frame's visible NV12 bytes into last_image and queues one made-up packet, and
 * process_output hands the packets back in order. fake_candidate puts a transform behind an
 * activate closure. fake_enumerator answers candidate lists from a FakeEncoderCatalog by encoder
 * class and render node.
 */
#pragma once
// Scripted H.264 transforms and encoder backends for encoder selection and frame-path tests.
//
//   FakeTransformScript script;                 // shared with the test: failures, recorded inputs
//   script.fail_device = "refused (0x80004005)";
//   EncoderBackend backend = fake_encoder_backend({ fake_candidate("fake hw", script) }, {}, env);
#include "platform/encoder/encoder.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mz::test {

namespace enc = platform::encoder;

// What a fake transform does, and what it saw. Shared between the test and the transform (the async
// adapter runs the transform on its own thread, so access goes through the mutex).
struct FakeTransformScript {
    bool gpu_aware = true;
    // Each optional failure text, when set, is the error the matching call returns; unset means
    // success.
    std::optional<std::string> fail_activate;
    std::optional<std::string> fail_device;
    // A refused mode leaves applied_mode as the last accepted mode.
    bool refuse_cbr = false;
    bool refuse_vbr = false;
    std::optional<std::uint32_t> gop_readback; // what gop_size() answers (default: what was set)
    std::optional<std::string> fail_output_type;
    std::optional<std::string> fail_begin;
    std::optional<std::string> fail_input;
    std::optional<std::int64_t> dts_offset; // gives packets a decode time of pts + offset
    // Returned unchanged by sequence_header().
    std::vector<std::uint8_t> sequence_header { 0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE };

    std::mutex mutex;
    std::condition_variable changed;
    bool gate_open = true; // while false, process_input blocks (the encoder is "busy")
    std::vector<std::int64_t> input_pts;
    std::vector<std::uint8_t> last_image; // luma then chroma of the last input
    std::optional<enc::RateControlMode> applied_mode;

    // Sets the flag under the mutex and then notifies, so a process_input blocked on the gate
    // wakes and rechecks it.
    void open_gate()
    {
        {
            std::lock_guard lock(mutex);
            gate_open = true;
        }
        changed.notify_all();
    }
    std::size_t inputs()
    {
        std::lock_guard lock(mutex);
        return input_pts.size();
    }
};

class FakeH264Transform final : public enc::H264Transform {
public:
    FakeH264Transform(std::string name, std::shared_ptr<FakeTransformScript> script)
        : m_name(std::move(name))
        , m_script(std::move(script))
    {
    }
    std::string friendly_name() const override { return m_name; }
    bool gpu_aware() const override { return m_script->gpu_aware; }
    std::expected<void, std::string> set_device(const std::string&) override { return result(m_script->fail_device); }
    std::expected<void, std::string> set_rate_control(enc::RateControlMode mode, std::uint32_t, std::uint32_t) override
    {
        if ((mode == enc::RateControlMode::Cbr && m_script->refuse_cbr)
            || (mode == enc::RateControlMode::PeakConstrainedVbr && m_script->refuse_vbr))
            return std::unexpected(std::string("refused (0x80070057)"));
        m_script->applied_mode = mode;
        return {};
    }
    std::expected<void, std::string> set_gop_size(std::uint32_t frames) override
    {
        m_gop = frames;
        return {};
    }
    // Answers 0 until set_gop_size is called, unless a readback is scripted.
    std::expected<std::uint32_t, std::string> gop_size() const override { return m_script->gop_readback.value_or(m_gop); }
    std::expected<void, std::string> set_output_type(const enc::VideoType& type) override
    {
        // The type is stored even when the scripted output-type failure is returned.
        m_type = type;
        return result(m_script->fail_output_type);
    }
    std::expected<void, std::string> set_input_type(const enc::VideoType&) override { return {}; }
    std::expected<void, std::string> begin_streaming() override { return result(m_script->fail_begin); }
    std::vector<std::uint8_t> sequence_header() const override { return m_script->sequence_header; }
    std::expected<void, std::string> process_input(const enc::Nv12Image& image, std::int64_t pts, std::int64_t duration) override
    {
        std::unique_lock lock(m_script->mutex);
        // The wait releases the script mutex while blocked. A scripted input failure is checked
        // after the gate opens and records nothing.
        m_script->changed.wait(lock, [&] { return m_script->gate_open; });
        if (m_script->fail_input)
            return std::unexpected(*m_script->fail_input);
        m_script->input_pts.push_back(pts);
        m_script->last_image.clear();
        // Copies width bytes per row and skips pitch padding. Chroma has (height + 1) / 2 rows,
        // e.g. 540 for height 1080 and 541 for 1081, each width bytes of interleaved chroma.
        for (std::uint32_t r = 0; r < image.height; ++r)
            m_script->last_image.insert(m_script->last_image.end(), image.y + r * image.y_pitch,
                image.y + r * image.y_pitch + image.width);
        for (std::uint32_t r = 0; r < (image.height + 1) / 2; ++r)
            m_script->last_image.insert(m_script->last_image.end(), image.uv + r * image.uv_pitch,
                image.uv + r * image.uv_pitch + image.width);
        enc::H264Packet packet;
        // m_count counts accepted inputs; inputs 0, 60, 120 and so on are keyframes and get a
        // different fifth byte.
        packet.data = { 0, 0, 0, 1, static_cast<std::uint8_t>(m_count % 60 == 0 ? 0x65 : 0x41), 0x88, 0x84 };
        packet.pts_100ns = pts;
        packet.duration_100ns = duration;
        packet.keyframe = m_count % 60 == 0;
        // Decode time is set only with an offset; for example, pts 1000 with offset -333 gives
        // 667.
        if (m_script->dts_offset)
            packet.dts_100ns = pts + *m_script->dts_offset;
        ++m_count;
        m_pending.push_back(std::move(packet));
        // Unlocks before notifying, so woken waiters can take the mutex at once.
        lock.unlock();
        m_script->changed.notify_all();
        return {};
    }
    enc::OutputPoll process_output() override
    {
        enc::OutputPoll poll;
        // With nothing queued, the poll is answered as default-constructed.
        if (m_pending.empty())
            return poll;
        poll.status = enc::OutputPoll::Status::Packet;
        poll.packet = std::move(m_pending.front());
        m_pending.erase(m_pending.begin());
        return poll;
    }
    // Drops queued packets, but m_count keeps running, so the keyframe cadence continues after a
    // flush.
    void flush() override { m_pending.clear(); }

private:
    static std::expected<void, std::string> result(const std::optional<std::string>& failure)
    {
        if (failure)
            return std::unexpected(*failure);
        return {};
    }
    std::string m_name;
    std::shared_ptr<FakeTransformScript> m_script;
    std::uint32_t m_gop = 0;
    enc::VideoType m_type;
    std::uint64_t m_count = 0;
    std::vector<enc::H264Packet> m_pending;
};

inline enc::EncoderCandidate fake_candidate(std::string name, std::shared_ptr<FakeTransformScript> script)
{
    enc::EncoderCandidate c;
    c.friendly_name = name;
    // Every activation builds a new transform, so GOP, packet count and queue start fresh while
    // the script stays shared. fail_activate is read at call time, so a test may set it after
    // building the candidate.
    c.activate = [name, script]() -> std::expected<std::unique_ptr<enc::H264Transform>, std::string> {
        if (script->fail_activate)
            return std::unexpected(*script->fail_activate);
        return std::make_unique<FakeH264Transform>(name, script);
    };
    return c;
}

// Candidate lists per (class, render node or "" for unfiltered).
struct FakeEncoderCatalog {
    std::vector<enc::EncoderCandidate> hardware_all;
    std::map<std::string, std::vector<enc::EncoderCandidate>> hardware_by_node;
    std::vector<enc::EncoderCandidate> software;
    std::optional<std::string> enumeration_error;
};

inline std::function<std::expected<std::vector<enc::EncoderCandidate>, std::string>(enc::EncoderClass, const std::optional<std::string>&)>
fake_enumerator(FakeEncoderCatalog catalog)
{
    // The catalog is copied into the closure, so later changes to the caller's catalog have no
    // effect. An enumeration error overrides everything. Software ignores the node, hardware with
    // no node gets hardware_all, and an unknown node gets an empty list rather than an error.
    return [catalog](enc::EncoderClass cls,
               const std::optional<std::string>& node) -> std::expected<std::vector<enc::EncoderCandidate>, std::string> {
        if (catalog.enumeration_error)
            return std::unexpected(*catalog.enumeration_error);
        if (cls == enc::EncoderClass::Software)
            return catalog.software;
        if (!node)
            return catalog.hardware_all;
        auto it = catalog.hardware_by_node.find(*node);
        return it == catalog.hardware_by_node.end() ? std::vector<enc::EncoderCandidate> {} : it->second;
    };
}

} // namespace mz::test
