/*
 * Tests the paths a captured frame takes on its way to stored H.264 packets. The hardware tests
 * get a HardwareH264Encoder from select_h264_encoder over a scripted fake transform. They then
 * alternate between waiting for encoder events and calling drain_output, which turns NeedInput
 * events into permits that submit_surface spends, and records finished packets in the replay store
 * and the telemetry. Other tests call store_encoded_packet directly, run the real libx264 software
 * encoder (one decodes its output again with ffmpeg), and check what this machine lists as
 * hardware encoders.
 */
#include "encoder_test_support.hpp"
#include "window_capture/encoder_hardware.hpp"
#include "window_capture/encoder_software.hpp"
#include "fakes/temp_dir.hpp"
#include "replay/replay_buffer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace mz;
using namespace mz::test;
using namespace mz::window_capture;
using records::EncoderFailureKind;
using namespace std::chrono_literals;

namespace {

// Wraps a tightly packed BGRA buffer as a surface with a row pitch of w * 4 bytes. The vector must
// hold at least w * h * 4 bytes and must outlive the surface, which points into it.
platform::capture::FrameSurface surface_of(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h)
{
    return { px.data(), w * 4, w, h };
}

// Copies the telemetry under its lock so each assertion reads one consistent snapshot; the
// dereference expects with_locked to hand back a value.
CaptureTelemetry telemetry_of(const SharedTelemetry& t)
{
    return *t->with_locked([](CaptureTelemetry& v) { return v; });
}

// The only candidate, "gpu", is listed both unfiltered and for the device's render node, so
// selection takes the hardware path. The script stays shared with the fake, so a test can steer it
// and read back what it received.
struct HardwareFixture {
    std::shared_ptr<FakeTransformScript> script = std::make_shared<FakeTransformScript>();
    EncoderSelectArgs args = select_args(fake_device("/dev/dri/renderD128"), 16, 8);
    std::unique_ptr<CaptureEncoder> encoder;

    explicit HardwareFixture(bool gate_open = true)
    {
        // Set before selection so the fake starts in the wanted mode; false makes it keep every
        // input without producing output.
        script->gate_open = gate_open;
        FakeEncoderCatalog catalog;
        catalog.hardware_all.push_back(fake_candidate("gpu", script));
        catalog.hardware_by_node["/dev/dri/renderD128"] = catalog.hardware_all;
        auto made = select_h264_encoder(args, fake_backend(catalog));
        // A constructor cannot return early, so EXPECT is used here; if selection fails, the test
        // fails at the dereference below.
        EXPECT_TRUE(made);
        encoder = std::move(*made);
    }
    // The downcast holds because the catalog offers no software candidate, and the tests need
    // members that only the hardware encoder has.
    HardwareH264Encoder& hw() { return static_cast<HardwareH264Encoder&>(*encoder); }
    // Drains until `permits` NeedInput permits are held.
    void await_permits(std::uint64_t permits)
    {
        // Gives up after at most 200 rounds of 50 ms, about ten seconds. Each drain folds the
        // NeedInput events that have arrived into permits.
        for (int i = 0; i < 200 && hw().need_input_permits() < permits; ++i) {
            hw().wait_for_events_for_test(50ms);
            ASSERT_TRUE(hw().drain_output());
        }
        ASSERT_GE(hw().need_input_permits(), permits);
    }
};

} // namespace

TEST(HardwareFramePath, NeedInputPermitsAreCountedAndSpentOnePerFrame)
{
    HardwareFixture f(false); // the encoder holds every input it gets
    auto px = pattern_frame(16, 8, 0);
    EXPECT_FALSE(f.hw().can_take_frame()); // nothing arrives before the first drain
    // Gathers two permits so that both submissions below are allowed; each submission spends one.
    f.await_permits(2);
    EXPECT_TRUE(f.hw().submit_surface(surface_of(px, 16, 8), 0, std::nullopt));
    EXPECT_TRUE(f.hw().submit_surface(surface_of(px, 16, 8), 166'666, std::nullopt));
    EXPECT_FALSE(f.hw().can_take_frame());
    // The closed gate keeps the fake from asking for more input, so no permit is left for this
    // third frame. It is refused as a runtime failure instead of being queued.
    auto refused = f.hw().submit_surface(surface_of(px, 16, 8), 333'332, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "hardware H.264 input submitted without an MFT NeedInput permit");
    EXPECT_EQ(refused.error().kind, EncoderFailureKind::EncoderRuntimeFailure);

    // Once the encoder lets go, outputs are stored and permits come back.
    f.script->open_gate();
    // Bounded like await_permits; it stops once both held frames have come out as packets.
    for (int i = 0; i < 200 && telemetry_of(f.args.telemetry).submitted_packets < 2; ++i) {
        f.hw().wait_for_events_for_test(50ms);
        ASSERT_TRUE(f.hw().drain_output());
    }
    const auto t = telemetry_of(f.args.telemetry);
    EXPECT_EQ(t.submitted_packets, 2u);
    // The stored timestamps are the ones passed to submit_surface: 0 for the first frame and
    // 166'666 for the second.
    EXPECT_EQ(t.first_packet_pts_100ns, 0);
    EXPECT_EQ(t.last_packet_pts_100ns, 166'666);
    // Only one of the two stored packets counts as a replay keyframe.
    EXPECT_EQ(t.replay_keyframes, 1u);
    const auto stored = stored_of(*f.encoder);
    ASSERT_EQ(stored.buffer.packets.size(), 2u);
    // The duration is the fixed hardware sample duration, not the gap between the two timestamps.
    EXPECT_EQ(stored.buffer.packets[1].duration, kHardwareSampleDuration100ns);
    // The store keeps the fake's sequence header, which exports put ahead of the packets.
    EXPECT_EQ(stored.sequence_header, f.script->sequence_header);
}

TEST(HardwareFramePath, EventsAreFoldedNotDropped)
{
    // The inbox counts events instead of queueing them, so one take returns 40 NeedInput and 33
    // HaveOutput posts as two counters.
    EncoderEventInbox inbox;
    for (int i = 0; i < 40; ++i)
        inbox.post(platform::encoder::EncoderEvent::NeedInput);
    for (int i = 0; i < 33; ++i)
        inbox.post(platform::encoder::EncoderEvent::HaveOutput);
    inbox.post(platform::encoder::EncoderEvent::Failure);
    auto taken = inbox.take();
    EXPECT_EQ(taken.need_input, 40u);
    EXPECT_EQ(taken.have_output, 33u);
    EXPECT_TRUE(taken.failure);
    // take resets the counters to zero, while a posted failure goes on being reported.
    auto again = inbox.take();
    EXPECT_EQ(again.need_input, 0u);
    EXPECT_TRUE(again.failure); // sticky
}

TEST(HardwareFramePath, FollowedFramesAreScaledIntoABlackBorder)
{
    HardwareFixture f;
    // The single followed frame needs just one permit.
    f.await_permits(1);
    auto px = pattern_frame(8, 8, 1);
    const FollowGeometry follow { 8, 8, 4, 0, 8, 8 }; // an 8x8 window centred in the 16x8 encode frame
    ASSERT_TRUE(f.hw().submit_surface(surface_of(px, 8, 8), 0, follow));
    // The encoder's own thread hands the frame over; wait for the hand-over itself, not for encoder
    // events (one already pending answers every wait at once).
    std::unique_lock lock(f.script->mutex);
    ASSERT_TRUE(f.script->changed.wait_for(lock, 10s, [&] { return !f.script->input_pts.empty(); }));
    const auto& img = f.script->last_image;
    // The received image is 16x8 with 4:2:0 chroma: 128 luma bytes, then four rows of 16 chroma
    // bytes, 192 bytes in all.
    ASSERT_EQ(img.size(), 16u * 8 * 3 / 2);
    // The 8-wide picture takes columns 4 to 11, so every luma byte in columns 0-3 and 12-15 must
    // be 0.
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x : { 0u, 1u, 2u, 3u, 12u, 13u, 14u, 15u })
            EXPECT_EQ(img[y * 16 + x], 0) << x << "," << y;
    // In the chroma rows after the 128 luma bytes, the border columns hold 0x80, the neutral
    // chroma value, so the border has no tint.
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x : { 0u, 1u, 2u, 3u, 12u, 13u, 14u, 15u })
            EXPECT_EQ(img[128 + y * 16 + x], 0x80) << x << "," << y;
    // Column 8 of the first row lies inside the scaled picture, which shows the frame was drawn
    // there and not only the border.
    EXPECT_NE(img[0 * 16 + 8], 0); // the picture itself
}

TEST(HardwareFramePath, AFailureEventBecomesARuntimeFailure)
{
    HardwareFixture f;
    f.await_permits(1);
    // The fake fails its next input with this text. Only the encoder's own message is checked
    // below, not this text.
    f.script->fail_input = "device lost (0x887A0005)";
    auto px = pattern_frame(16, 8, 0);
    ASSERT_TRUE(f.hw().submit_surface(surface_of(px, 16, 8), 0, std::nullopt));
    // A default-constructed expected<void> holds a value, so the loop runs at least once and stops
    // at the first failed drain.
    std::expected<void, EncoderError> drained;
    for (int i = 0; i < 200 && drained; ++i) {
        f.hw().wait_for_events_for_test(50ms);
        drained = f.hw().drain_output();
    }
    ASSERT_FALSE(drained);
    // The failure reaches the test through the event path, with a fixed message that leaves out
    // the fake's text.
    EXPECT_EQ(drained.error().message, "hardware H.264 MFT event delivery failed");
}

TEST(EncodedPacketStore, RefusalsMapToTheirKindsAndCounters)
{
    auto telemetry = std::make_shared<Guarded<CaptureTelemetry>>(32);
    (void)telemetry->with_locked([](CaptureTelemetry& t) { t.encoder_path = records::EncoderPath::MediaFoundationSoftwareH264; });
    Guarded<ReplayStore> store;
    // Builds a keyframe with a fixed duration; its dts stays empty unless one is given.
    auto packet = [](std::int64_t pts, std::vector<std::uint8_t> data, std::optional<std::int64_t> dts = std::nullopt) {
        platform::encoder::H264Packet p;
        p.data = std::move(data);
        p.pts_100ns = pts;
        p.duration_100ns = 333'333;
        p.keyframe = true;
        p.dts_100ns = dts;
        return p;
    };
    // A short access unit of six bytes; replay_bytes is checked against its size below.
    const std::vector<std::uint8_t> au { 0, 0, 0, 1, 0x65, 0x88 };
    // The accepted first packet has pts and dts both at 1'000'000 and is the baseline the refused
    // cases are judged against.
    ASSERT_TRUE(store_encoded_packet(store, *telemetry, packet(1'000'000, au, 1'000'000), "software"));
    struct Case {
        platform::encoder::H264Packet packet;
        std::string message;
        EncoderFailureKind kind;
    };
    // 500'000 is earlier than the stored 1'000'000, so the buffer reports a regression. Empty data
    // is an invalid packet. A dts of 1'000'000 behind a pts of 2'000'000 is refused as reordered
    // output.
    const Case cases[] = {
        { packet(500'000, au), "software replay buffer rejected a packet: TimestampRegression",
            EncoderFailureKind::UnsupportedPacketTiming },
        { packet(2'000'000, {}), "software replay buffer rejected a packet: InvalidPacket", EncoderFailureKind::InvalidPacket },
        { packet(2'000'000, au, 1'000'000), "reordered H.264 output is unsupported by replay MP4 v1",
            EncoderFailureKind::UnsupportedPacketTiming },
    };
    for (const auto& c : cases) {
        auto stored = store_encoded_packet(store, *telemetry, c.packet, "software");
        // None of the refused packets is stored (the store still holds one packet below), so each
        // case meets the same state.
        ASSERT_FALSE(stored) << c.message;
        EXPECT_EQ(stored.error().message, c.message);
        EXPECT_EQ(stored.error().kind, c.kind);
    }
    const auto t = telemetry_of(telemetry);
    EXPECT_EQ(t.submitted_packets, 1u);
    EXPECT_EQ(t.encoder_errors, 2u); // the two buffer refusals; the decode-time check is recorded by the worker
    // Only the six accepted bytes count.
    EXPECT_EQ(t.replay_bytes, au.size());
    EXPECT_EQ(store.with_locked([](const ReplayStore& s) { return s.buffer.packets.size(); }), 1u);

    // Once poisoned, the store reports itself unavailable, and no packet is counted.
    store.poison_for_test();
    auto refused = store_encoded_packet(store, *telemetry, packet(2'000'000, au), "software");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "software replay buffer is unavailable");
    EXPECT_EQ(telemetry_of(telemetry).submitted_packets, 1u);
}

TEST(SoftwareEncoder, Libx264GivesConstrainedBaselineWithAKeyframeEverySixtyFrames)
{
    // An empty render node makes a software adapter, and system_encoder_backend uses this
    // machine's real encoders.
    auto args = select_args(fake_device(""), 320, 240);
    auto made = open_software_h264_encoder(args, system_encoder_backend());
    ASSERT_TRUE(made) << made.error().message.value_or("");
    auto& sw = static_cast<SoftwareH264Encoder&>(**made);
    // Rate control follows the timestamps, so the encoder holds one picture until the next one gives
    // its duration: 62 pictures in, 61 access units out.
    for (std::uint32_t i = 0; i < 62; ++i) {
        auto px = pattern_frame(320, 240, i);
        ASSERT_TRUE(sw.submit_surface(surface_of(px, 320, 240), std::int64_t(i) * 666'666, 1)) << i;
    }
    const auto stored = stored_of(sw);
    const auto& packets = stored.buffer.packets;
    ASSERT_EQ(packets.size(), 61u);
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].keyframe)
            keys.push_back(i);
        // Output timestamps equal the input ones, one for one and in order, and every duration is
        // the fixed software constant.
        EXPECT_EQ(packets[i].pts, std::int64_t(i) * 666'666);
        EXPECT_EQ(packets[i].duration, kSoftwareSampleDuration100ns);
    }
    // Keyframes at packets 0 and 60, so 60 frames apart.
    EXPECT_EQ(keys, (std::vector<std::size_t> { 0, 60 }));
    // SPS: profile_idc 66 with constraint_set1 (Constrained Baseline), in Annex B form.
    const auto& header = stored.sequence_header;
    // The header must open with an Annex B start code, so its first byte is zero.
    ASSERT_GT(header.size(), 8u);
    EXPECT_EQ(header[0], 0);
    std::size_t sps = 0;
    // Looks for 00 00 01 followed by a NAL header whose low five bits are 7, the SPS type; sps
    // then indexes that header byte.
    for (std::size_t i = 0; i + 4 < header.size(); ++i)
        if (header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 1 && (header[i + 3] & 0x1F) == 7) {
            sps = i + 3;
            break;
        }
    // Zero means no SPS was found; a real match gives at least 3.
    ASSERT_NE(sps, 0u);
    // The byte after the NAL header is profile_idc. The byte after that holds the constraint
    // flags, where 0x40 is constraint_set1_flag.
    EXPECT_EQ(header[sps + 1], 66);
    EXPECT_TRUE(header[sps + 2] & 0x40);
    const auto t = telemetry_of(args.telemetry);
    EXPECT_EQ(t.submitted_packets, 61u);
    // Two keyframes, matching the keys found in the packets above.
    EXPECT_EQ(t.replay_keyframes, 2u);
    EXPECT_EQ(t.encoder_path, records::EncoderPath::MediaFoundationSoftwareH264);
}

TEST(SoftwareEncoder, DecodedPicturesShowTheSubmittedColours)
{
    // Red, then green pictures through libx264, decoded again by ffmpeg: each picture's mean luma and
    // Cr land at the colour's BT.601 values.
    struct Colour {
        std::uint8_t b, g, r;
        double y, cr;
    };
    const Colour red { 0, 0, 255, 82, 240 }, green { 0, 255, 0, 144, 35 };
    const Colour order[] = { red, red, red, green, green, green };
    const std::uint32_t w = 320, h = 240;
    auto args = select_args(fake_device(""), w, h);
    auto made = open_software_h264_encoder(args, system_encoder_backend());
    ASSERT_TRUE(made) << made.error().message.value_or("");
    auto& sw = static_cast<SoftwareH264Encoder&>(**made);
    for (std::size_t i = 0; i < std::size(order); ++i) {
        // Every byte starts at 255, so alpha stays opaque while B, G and R are overwritten per
        // pixel.
        std::vector<std::uint8_t> px(std::size_t(w) * h * 4, 255);
        for (std::size_t p = 0; p < px.size(); p += 4) {
            px[p] = order[i].b;
            px[p + 1] = order[i].g;
            px[p + 2] = order[i].r;
        }
        ASSERT_TRUE(sw.submit_surface(surface_of(px, w, h), std::int64_t(i) * 666'666, 1)) << i;
    }
    fakes::TempDir temp;
    const auto stream = temp.path() / "colours.h264";
    const auto stored = stored_of(sw);
    {
        // Writes the header and then each packet's bytes, which gives a raw Annex B stream that
        // ffmpeg reads with -f h264.
        std::ofstream out(stream, std::ios::binary);
        const auto& header = stored.sequence_header;
        out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        for (const auto& packet : stored.buffer.packets)
            out.write(reinterpret_cast<const char*>(packet.data.data()), std::streamsize(packet.data.span().size()));
    }
    std::string planes;
    // ffmpeg decodes to raw yuv420p on stdout, and passthrough keeps one output picture per
    // decoded frame. If nothing comes back, planes stays empty and the count assertion below
    // fails.
    if (FILE* pipe =
            popen(("ffmpeg -v error -f h264 -i '" + stream.string() + "' -vsync passthrough -f rawvideo -pix_fmt yuv420p -").c_str(),
                "r")) {
        char buffer[65536];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
            planes.append(buffer, n);
        pclose(pipe);
    }
    // For 320x240 the luma plane is 76'800 bytes, each chroma plane 19'200, and a picture 115'200.
    const std::size_t luma = std::size_t(w) * h, chroma = luma / 4, picture = luma + 2 * chroma;
    const std::size_t decoded = planes.size() / picture;
    ASSERT_EQ(decoded, stored.buffer.packets.size());
    ASSERT_GE(decoded, 5u); // the last picture waits for the next one's time
    const auto mean = [&](std::size_t from, std::size_t count) {
        double sum = 0;
        for (std::size_t i = from; i < from + count; ++i)
            sum += static_cast<unsigned char>(planes[i]);
        return sum / double(count);
    };
    for (std::size_t i = 0; i < decoded; ++i) {
        EXPECT_NEAR(mean(i * picture, luma), order[i].y, 2.0) << "picture " << i;
        // In yuv420p, Cr is the third plane, after luma and Cb, hence the offset luma + chroma.
        EXPECT_NEAR(mean(i * picture + luma + chroma, chroma), order[i].cr, 2.0) << "picture " << i;
    }
}

TEST(SoftwareEncoder, ShortOrPaddedMappingsAreRefused)
{
    auto args = select_args(fake_device(""), 64, 32);
    auto made = open_software_h264_encoder(args, system_encoder_backend());
    ASSERT_TRUE(made);
    auto& sw = static_cast<SoftwareH264Encoder&>(**made);
    auto px = pattern_frame(64, 32, 0);
    // A row pitch of 252 is 4 bytes short of 64 * 4, so the mapping cannot hold a full row. It is
    // refused with the InvalidPacket kind.
    auto refused = sw.submit_surface({ px.data(), 64 * 4 - 4, 64, 32 }, 0, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "software input staging returned an invalid mapping");
    EXPECT_EQ(refused.error().kind, EncoderFailureKind::InvalidPacket);
}

TEST(HardwareEncoderPlatform, NoRenderNodeMeansNoHardwareEncoder)
{
    // Only meaningful where no render node exists; with /dev/dri present, a listing could rightly
    // be non-empty.
    if (std::filesystem::exists("/dev/dri"))
        GTEST_SKIP() << "this machine has DRM nodes";
    auto found = platform::encoder::enumerate_h264_encoders(platform::encoder::EncoderClass::Hardware, std::nullopt);
    // Finding no encoder is a successful empty list, not an error.
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
}

TEST(HardwareEncoderPlatform, WithoutNvidiasDriverNvencIsACleanRejectionAndNotListed)
{
    if (std::filesystem::exists("/dev/nvidiactl"))
        GTEST_SKIP() << "this machine has NVIDIA's driver";
    auto opened = platform::encoder::system_hardware_encoder_probe().nvenc_opens();
    ASSERT_FALSE(opened);
    // rfind from position 0 matches only at the start, so this checks that the error text begins
    // with "h264_nvenc: ".
    EXPECT_EQ(opened.error().rfind("h264_nvenc: ", 0), 0u) << opened.error();
    auto found = platform::encoder::enumerate_h264_encoders(platform::encoder::EncoderClass::Hardware, std::nullopt);
    ASSERT_TRUE(found);
    // No listed candidate may carry the NVENC name.
    for (const auto& candidate : *found)
        EXPECT_EQ(candidate.friendly_name.find("h264_nvenc"), std::string::npos);
}
