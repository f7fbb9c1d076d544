/*
 * Tests how an H.264 encoder is chosen. Scripted catalogs of fake candidates have three lists:
 * unfiltered hardware, hardware per render node, and software. They pass through fake_backend into
 * select_h264_encoder or open_software_h264_encoder, and each test reads back the encoder kind,
 * the error, the captured stderr and the telemetry the selection wrote. Further tests cover the
 * text and rate-control helpers, software pacing, and list_hardware_encoders driven by a scripted
 * machine whose listing then fills a catalog.
 */
#include "encoder_test_support.hpp"
#include "window_capture/encoder_hardware.hpp"
#include "window_capture/encoder_software.hpp"

#include <gtest/gtest.h>

using namespace mz;
using namespace mz::test;
using namespace mz::window_capture;
using records::EncoderFailureKind;
using records::EncoderPath;

namespace {

// Each call makes a fresh script, so two candidates share settings only when a test passes them
// the same one.
std::shared_ptr<FakeTransformScript> script()
{
    return std::make_shared<FakeTransformScript>();
}

// Snapshot of the telemetry that selection writes into args, taken under its lock.
CaptureTelemetry telemetry_of(const EncoderSelectArgs& args)
{
    return *args.telemetry->with_locked([](CaptureTelemetry& t) { return t; });
}

} // namespace

TEST(EncoderHelpers, AdapterIdentityAndTextForms)
{
    // The LUID prints as 16 hex digits, with the second, signed part filling the upper 32 bits, so
    // -1 gives ffffffff. Vendor and device print as four lowercase hex digits.
    EXPECT_EQ(adapter_identity_text({ 0x1234, 0 }, 0x10DE, 0x2484), "luid:0000000000001234;vendor:10de;device:2484");
    EXPECT_EQ(adapter_identity_text({ 0x1, -1 }, 0x8086, 0x56a0), "luid:ffffffff00000001;vendor:8086;device:56a0");
    EXPECT_EQ(capture_mode_prefix(1920, 1080), "capture 1920x1080@60/1: ");
    // The plans are tried in this order, CBR first, both with an 8'000'000 mean.
    EXPECT_EQ(rate_control_plans()[0].text(), "Cbr { mean_bps: 8000000 }");
    EXPECT_EQ(rate_control_plans()[1].text(), "PeakConstrainedVbr { mean_bps: 8000000, max_bps: 8000000 }");
    // An empty candidate name falls back to a generic label.
    EXPECT_EQ(mft_friendly_name(fake_candidate("", script())), "unnamed hardware H.264 MFT");
}

TEST(EncoderHelpers, RateControlFallsBackToPeakConstrainedVbrAndReportsTheLastPlan)
{
    auto s = script();
    // With CBR refused, the second plan is applied, and the fake records which mode it got.
    s->refuse_cbr = true;
    FakeH264Transform transform("t", s);
    EXPECT_TRUE(apply_rate_control(transform));
    EXPECT_EQ(s->applied_mode, platform::encoder::RateControlMode::PeakConstrainedVbr);
    s->refuse_vbr = true;
    // When every plan is refused, the error leads with the last plan's text, followed by the
    // fake's reason.
    auto failed = apply_rate_control(transform);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
        "PeakConstrainedVbr { mean_bps: 8000000, max_bps: 8000000 }: rate control mode setup failed: refused (0x80070057)");
}

TEST(EncoderHelpers, GopReadBackMustMatch)
{
    auto s = script();
    FakeH264Transform transform("t", s);
    EXPECT_TRUE(apply_gop_size(transform));
    // The first call passed with a matching read-back; a read-back of 120 against the requested 60
    // fails.
    s->gop_readback = 120;
    auto failed = apply_gop_size(transform);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "GOP not applied: requested 60, read back 120");
}

TEST(EncoderSelection, WithoutAnyHardwareEncoderFallsBackToSoftwareWithTheLogLine)
{
    FakeEncoderCatalog catalog;
    catalog.software.push_back(fake_candidate("sw", script()));
    auto args = select_args(fake_device(""));
    // Stderr is captured to find the fallback log line.
    testing::internal::CaptureStderr();
    auto encoder = select_h264_encoder(args, fake_backend(catalog));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(encoder) << encoder.error().message.value_or("");
    EXPECT_FALSE((*encoder)->is_hardware());
    EXPECT_NE(err.find("[capture-encoder] hardware layer failed, falling back to software: HardwareUnavailable: "
                       "no Media Foundation hardware H.264 encoder is available"),
        std::string::npos)
        << err;
    // The telemetry keeps the rejection, the software path and the adapter identity built from
    // fake_device's defaults.
    auto t = telemetry_of(args);
    EXPECT_EQ(t.last_hardware_rejection, "HardwareUnavailable: no Media Foundation hardware H.264 encoder is available");
    EXPECT_EQ(t.encoder_path, EncoderPath::MediaFoundationSoftwareH264);
    EXPECT_EQ(t.adapter_identity, "luid:0000000000001234;vendor:10de;device:2484");
}

TEST(EncoderSelection, HardwareOnAnotherAdapterOnlyIsAnAdapterMismatchFallback)
{
    FakeEncoderCatalog catalog;
    // Listed unfiltered but not for the device's node, which selection reports as AdapterMismatch
    // instead of HardwareUnavailable.
    catalog.hardware_all.push_back(fake_candidate("other gpu", script()));
    catalog.software.push_back(fake_candidate("sw", script()));
    auto args = select_args(fake_device("/dev/dri/renderD128"));
    testing::internal::CaptureStderr();
    auto encoder = select_h264_encoder(args, fake_backend(catalog));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(encoder);
    EXPECT_EQ(telemetry_of(args).last_hardware_rejection,
        "AdapterMismatch: no Media Foundation hardware H.264 encoder matches the capture adapter");
}

TEST(EncoderSelection, ForcedSoftwareOnlyForExactlyOne)
{
    // Only exactly "1" forces software. "true", "01", a leading space and an empty value all keep
    // hardware.
    for (const char* value : { "1", "true", "01", " 1", "" }) {
        auto hw = script();
        FakeEncoderCatalog catalog;
        catalog.hardware_all.push_back(fake_candidate("gpu", hw));
        // The same script sits in both hardware lists, so both entries stand for one transform.
        catalog.hardware_by_node["/dev/dri/renderD128"].push_back(fake_candidate("gpu", hw));
        catalog.software.push_back(fake_candidate("sw", script()));
        auto args = select_args(fake_device("/dev/dri/renderD128"));
        auto encoder = select_h264_encoder(args, fake_backend(catalog, { { "MIRELO_ZANDIT_FORCE_SOFTWARE_ENCODER", value } }));
        ASSERT_TRUE(encoder) << value;
        const bool forced = std::string(value) == "1";
        EXPECT_EQ((*encoder)->is_hardware(), !forced) << value;
        // Forced software is not recorded as a hardware rejection.
        EXPECT_FALSE(telemetry_of(args).last_hardware_rejection) << value;
    }
}

TEST(EncoderSelection, EncoderPathTellsWhetherOnlyTheAdapterFilterFoundTheEncoder)
{
    for (bool unfiltered_empty : { true, false }) {
        auto hw = script();
        FakeEncoderCatalog catalog;
        if (!unfiltered_empty)
            catalog.hardware_all.push_back(fake_candidate("gpu", hw));
        catalog.hardware_by_node["/dev/dri/renderD128"].push_back(fake_candidate("gpu", hw));
        auto args = select_args(fake_device("/dev/dri/renderD128"));
        auto encoder = select_h264_encoder(args, fake_backend(catalog));
        ASSERT_TRUE(encoder);
        EXPECT_TRUE((*encoder)->is_hardware());
        // When the unfiltered list is empty and only the node-filtered list finds the encoder, the
        // path is the LUID-filtered variant; otherwise it is the plain hardware path.
        EXPECT_EQ(telemetry_of(args).encoder_path,
            unfiltered_empty ? EncoderPath::MediaFoundationHardwareAdapterLuidH264 : EncoderPath::MediaFoundationHardwareH264);
    }
}

TEST(EncoderSelection, RejectedCandidatesFailTheStartWithoutFallback)
{
    auto first = script();
    // The first candidate fails when it is handed the device; the second is not D3D11-aware.
    first->fail_device = "no such device (0x887A0004)";
    auto second = script();
    second->gpu_aware = false;
    FakeEncoderCatalog catalog;
    catalog.hardware_all = { fake_candidate("gpu a", first), fake_candidate("gpu b", second) };
    catalog.hardware_by_node["/dev/dri/renderD128"] = catalog.hardware_all;
    // The software candidate is ignored: once every same-adapter hardware candidate is rejected,
    // the start fails.
    catalog.software.push_back(fake_candidate("sw", script()));
    auto args = select_args(fake_device("/dev/dri/renderD128"), 1920, 1080);
    auto encoder = select_h264_encoder(args, fake_backend(catalog));
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().kind, EncoderFailureKind::EncoderSetupFailure);
    // The message counts both candidates but only one as aware, and its lastRejection names just
    // the second.
    EXPECT_EQ(encoder.error().message,
        "capture 1920x1080@60/1: no same-adapter hardware H.264 MFT accepted D3D11 NV12 surfaces; "
        "candidates=2; d3d11Aware=1; lastRejection=gpu b: MFT is not MF_SA_D3D11_AWARE");
}

TEST(EncoderSelection, SoftwareCandidateFailuresNameOnlyTheLastRejection)
{
    auto a = script();
    // "sw a" refuses both rate-control plans and "sw b" fails its output type; the error names
    // only b's rejection.
    a->refuse_cbr = a->refuse_vbr = true;
    auto b = script();
    b->fail_output_type = "bad type (0x80070057)";
    FakeEncoderCatalog catalog;
    catalog.software = { fake_candidate("sw a", a), fake_candidate("sw b", b) };
    auto args = select_args(fake_device(""), 1280, 720);
    testing::internal::CaptureStderr();
    auto encoder = select_h264_encoder(args, fake_backend(catalog));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().kind, EncoderFailureKind::EncoderSetupFailure);
    EXPECT_EQ(encoder.error().message,
        "hardware layer failed: no Media Foundation hardware H.264 encoder is available; software layer failed: "
        "capture 1280x720@60/1: no software H.264 MFT accepted NV12 input; candidates=2; "
        "lastRejection=sw b: MFT H.264 output type setup failed: bad type (0x80070057)");
}

TEST(EncoderSelection, BeginStreamingFailureNamesTheEncoderOnlyOnTheSoftwarePath)
{
    struct Case {
        bool hardware;
        const char* last_rejection;
    };
    // On the hardware path the rejection carries no candidate name; on the software path it is
    // prefixed with "sw: ".
    const Case cases[] = {
        { true, "lastRejection=MFT begin streaming notification failed: busy (0x8000000A)" },
        { false, "lastRejection=sw: MFT begin streaming notification failed: busy (0x8000000A)" },
    };
    for (const auto& c : cases) {
        auto failing = script();
        failing->fail_begin = "busy (0x8000000A)";
        FakeEncoderCatalog catalog;
        if (c.hardware) {
            catalog.hardware_all = { fake_candidate("gpu", failing) };
            catalog.hardware_by_node["/dev/dri/renderD128"] = catalog.hardware_all;
        } else {
            catalog.software = { fake_candidate("sw", failing) };
        }
        auto args = select_args(fake_device(c.hardware ? "/dev/dri/renderD128" : ""), 1280, 720);
        testing::internal::CaptureStderr();
        auto encoder = select_h264_encoder(args, fake_backend(catalog));
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(encoder);
        // ends_with leaves the text before lastRejection unchecked.
        EXPECT_TRUE(encoder.error().message->ends_with(c.last_rejection)) << *encoder.error().message;
    }
}

TEST(EncoderSelection, GopThatIsNotAppliedIsLoggedAndAccepted)
{
    auto s = script();
    s->gop_readback = 120;
    FakeEncoderCatalog catalog;
    catalog.software.push_back(fake_candidate("sw", s));
    auto args = select_args(fake_device(""));
    testing::internal::CaptureStderr();
    // On the software path a GOP mismatch is only logged; the encoder still opens.
    auto encoder = open_software_h264_encoder(args, fake_backend(catalog));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(encoder);
    EXPECT_NE(err.find("[capture-encoder] sw: GOP size not applied (GOP not applied: requested 60, read back 120); "
                       "replay exports may fail with MissingKeyframeCoverage"),
        std::string::npos);
}

TEST(SoftwarePacing, MinimumDistanceGrowsWithTheBacklog)
{
    // One frame pending, a frame on every grid slot: every fifth slot is encoded.
    std::optional<std::int64_t> last;
    std::vector<std::int64_t> encoded;
    for (int i = 0; i < 11; ++i) {
        const std::int64_t slot = i * 166'666;
        if (software_pacing_accepts(last, slot, 1)) {
            encoded.push_back(slot);
            last = slot;
        }
    }
    // With one pending frame, slot 4 (666'664) is refused and slot 5 (833'330) accepted, so
    // encoded frames land five slots apart.
    EXPECT_EQ(encoded, (std::vector<std::int64_t> { 0, 833'330, 1'666'660 }));
    // With three pending, the threshold from 0 is exactly 1'333'332; one less is refused.
    EXPECT_FALSE(software_pacing_accepts(0, 1'333'331, 3));
    EXPECT_TRUE(software_pacing_accepts(0, 1'333'332, 3));
    EXPECT_TRUE(software_pacing_accepts(std::nullopt, -5, 30)); // the first frame always
    EXPECT_FALSE(software_pacing_accepts(INT64_MAX, INT64_MIN, 0)); // saturating, no overflow
}

namespace {

namespace enc = platform::encoder;

// A machine for the hardware listing: render nodes with their vendor and whether VA-API encodes there,
// and NVENC's own answer.
struct ScriptedMachine {
    // One render node: its path, its vendor id and whether VA-API can encode H.264 on it.
    struct Node {
        std::string path;
        std::uint32_t vendor;
        bool vaapi;
    };
    std::vector<Node> nodes;
    // NVENC fails to open by default; a test opens it by assigning an empty success.
    std::expected<void, std::string> nvenc = std::unexpected(std::string("h264_nvenc: Operation not permitted (0xFFFFFFFF)"));

    // Each probe function captures this, so the machine must outlive the probe it returns. Unknown
    // nodes answer no VA-API and vendor 0.
    enc::HardwareEncoderProbe probe() const
    {
        enc::HardwareEncoderProbe p;
        p.render_nodes = [this] {
            std::vector<std::string> out;
            for (const auto& n : nodes)
                out.push_back(n.path);
            return out;
        };
        p.vaapi_encodes_h264 = [this](const std::string& node) {
            for (const auto& n : nodes)
                if (n.path == node)
                    return n.vaapi;
            return false;
        };
        p.vendor_id = [this](const std::string& node) {
            for (const auto& n : nodes)
                if (n.path == node)
                    return n.vendor;
            return 0u;
        };
        p.nvenc_opens = [this] { return nvenc; };
        return p;
    }
};

constexpr const char* kIntelNode = "/dev/dri/renderD128";
constexpr const char* kNvidiaNode = "/dev/dri/renderD129";

} // namespace

TEST(HardwareEncoderListing, NvencIsListedOnlyWhereItOpensAndOnlyForTheNvidiaAdapter)
{
    using Kind = enc::HardwareEncoderKind;
    // The Intel node encodes with VA-API. The NVIDIA node does not, but it carries the NVIDIA
    // vendor id.
    const ScriptedMachine::Node intel { kIntelNode, 0x8086, true }, nvidia { kNvidiaNode, enc::kNvidiaVendorId, false };
    const enc::HardwareEncoderEntry vaapi_entry { Kind::Vaapi, "h264_vaapi (renderD128)", kIntelNode };
    struct Case {
        const char* name;
        std::vector<ScriptedMachine::Node> nodes;
        bool nvenc_opens;
        std::optional<std::string> adapter;
        std::vector<enc::HardwareEncoderEntry> listed;
    };
    // NVENC is listed only when it opens, and always for the NVIDIA node. An adapter filter keeps
    // only that node's entries, an unfiltered listing puts VA-API before NVENC, and no nodes give
    // an empty list.
    const Case cases[] = {
        { "NVIDIA GPU, driver loaded", { nvidia }, true, std::nullopt, { { Kind::Nvenc, "h264_nvenc", kNvidiaNode } } },
        { "the NVIDIA adapter asks", { intel, nvidia }, true, kNvidiaNode, { { Kind::Nvenc, "h264_nvenc", kNvidiaNode } } },
        { "the Intel adapter asks", { intel, nvidia }, true, kIntelNode, { vaapi_entry } },
        { "both, unfiltered", { intel, nvidia }, true, std::nullopt, { vaapi_entry, { Kind::Nvenc, "h264_nvenc", kNvidiaNode } } },
        { "no NVIDIA driver", { intel, nvidia }, false, std::nullopt, { vaapi_entry } },
        { "a new machine: no GPU at all", {}, false, std::nullopt, {} },
    };
    for (const auto& c : cases) {
        // Only the nodes are set; nvenc keeps its failing default unless the case opens it.
        ScriptedMachine machine { c.nodes };
        if (c.nvenc_opens)
            machine.nvenc = {};
        EXPECT_EQ(enc::list_hardware_encoders(machine.probe(), c.adapter), c.listed) << c.name;
    }
}

TEST(HardwareEncoderListing, NvencIsSelectedLikeAnyHardwareEncoderAndItsAbsenceFallsBackCleanly)
{
    for (bool driver : { true, false }) {
        ScriptedMachine machine { { { kNvidiaNode, enc::kNvidiaVendorId, false } } };
        if (driver)
            machine.nvenc = {};
        // The catalog holds what the listing gives, each entry a scripted transform.
        FakeEncoderCatalog catalog;
        // The unfiltered listing fills hardware_all, and the listing filtered for the NVIDIA node
        // fills that node's list.
        for (const auto& entry : enc::list_hardware_encoders(machine.probe(), std::nullopt))
            catalog.hardware_all.push_back(fake_candidate(entry.name, script()));
        for (const auto& entry : enc::list_hardware_encoders(machine.probe(), kNvidiaNode))
            catalog.hardware_by_node[kNvidiaNode].push_back(fake_candidate(entry.name, script()));
        catalog.software.push_back(fake_candidate("libx264", script()));
        auto args = select_args(fake_device(kNvidiaNode));
        testing::internal::CaptureStderr();
        auto encoder = select_h264_encoder(args, fake_backend(catalog));
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(encoder) << driver;
        EXPECT_EQ((*encoder)->is_hardware(), driver);
        const auto t = telemetry_of(args);
        EXPECT_EQ(t.encoder_path, driver ? EncoderPath::MediaFoundationHardwareH264 : EncoderPath::MediaFoundationSoftwareH264);
        // Without the driver both listings are empty, so the fallback reason is
        // HardwareUnavailable, not AdapterMismatch.
        EXPECT_EQ(t.last_hardware_rejection,
            driver ? std::nullopt
                   : std::optional<std::string>("HardwareUnavailable: no Media Foundation hardware H.264 encoder is available"));
    }
}
