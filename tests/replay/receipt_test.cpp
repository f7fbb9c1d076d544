/*
 * Tests the capture receipt: the request digest and hex encoding, clip fingerprints, building and
 * reading receipts, and how ReceiptCompanion writes one. A companion's prepare() writes the full
 * receipt to a hidden ".<name>.partial" file beside the receipt path and syncs it. publish() then
 * renames it into place and syncs the folder. FaultyFileOps records each file step and can fail a
 * chosen one, so the tests check both the call order and what is left on disk after each failure.
 */
#include "replay/receipt_capture.hpp"

#include "fakes/faulty_file_ops.hpp"
#include "fakes/temp_dir.hpp"
#include "replay/replay_fixture.hpp"
#include "replay/user_folder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

using namespace mz::window_capture;
using mz::fakes::FileStep;
using mz::replay_fixture::directory_entries;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CaptureReceipt, RequestDigestHashesTheDigestText)
{
    // Request fields in order are request id, capture session id, run id, start and end epoch ms,
    // as the sample receipt's JSON shows. The second case checks the largest uint64 run id and
    // negative epochs.
    EXPECT_EQ(export_request_digest({ "r1", "abcdef01", 7, 10, 20 }),
        "6e66466f98db19d2fa072386691660817c0e3490307d92f6dc4357576bf7afbd");
    EXPECT_EQ(export_request_digest({ "r-_2", "s", 18446744073709551615u, -5, -1 }),
        "c653739b4d6894fd38f95a60ea6f4fdb27945116b38486d0d9f5a0b3bc15ba33");
    // Byte i holds i*8, so the expected text is each byte as two lowercase hex digits in order;
    // byte 3 is 24, which gives "18".
    std::array<std::byte, 32> bytes {};
    for (int i = 0; i < 32; ++i)
        bytes[i] = std::byte(i * 8);
    EXPECT_EQ(hex_digest(bytes), "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
}

TEST(CaptureReceipt, FingerprintsFilesOfEverySize)
{
    mz::fakes::TempDir dir;
    std::ofstream(dir / "empty");
    std::ofstream(dir / "abc") << "abc";
    std::ofstream(dir / "block") << std::string(65'536, 'a');
    // Covers a zero-length file, a short one and one of 65,536 bytes, each with its expected size
    // and digest.
    const std::tuple<const char*, std::uint64_t, const char*> cases[] = {
        { "empty", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "block", 65'536, "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a" },
    };
    for (auto [name, size, digest] : cases) {
        auto fingerprint = file_fingerprint(dir / name);
        ASSERT_TRUE(fingerprint) << name;
        EXPECT_EQ(fingerprint->size, size) << name;
        EXPECT_EQ(fingerprint->digest, digest) << name;
    }
    auto missing = file_fingerprint(dir / "missing.mp4");
    ASSERT_FALSE(missing);
    // rfind(prefix, 0) == 0 means the error starts with the prefix. The OS error text that follows
    // it is not compared.
    EXPECT_EQ(missing.error().rfind("capture artifact read failed: open: ", 0), 0u) << missing.error();
}

// The values agree with each other. The decode start is the requested start minus the preroll:
// 50,100,000,000 − 5,000,000 = 50,095,000,000. The visible duration is the requested end minus the
// requested start: 100,000,000. file stays unset, so building must fingerprint the clip itself.
ReplayExportOutcome sample_outcome()
{
    ReplayExportOutcome outcome;
    outcome.clock = mz::replay_fixture::capture_clock();
    outcome.requested_start_100ns = 50'100'000'000;
    outcome.requested_end_100ns = 50'200'000'000;
    outcome.decode_start_100ns = 50'095'000'000;
    outcome.visible_duration_100ns = 100'000'000;
    outcome.decode_preroll_100ns = 5'000'000;
    outcome.packet_count = 630;
    outcome.encoded_bytes = 123'456;
    outcome.tolerated_gaps = 2;
    mz::records::GeometryEvent event;
    event.canonical_ms = 1'700'000'000'500;
    event.src_width = 1280;
    event.src_height = 720;
    event.dst_x = -5;
    event.dst_y = 0;
    event.dst_width = 1920;
    event.dst_height = 1080;
    event.scale = 2;
    outcome.geometry_events = { event };
    return outcome;
}

// The exact bytes expected for the sample request and outcome. reencodedFrames is 0 because
// sample_outcome never sets it, the integer scale 2 is written as 2.0, and "file" is the
// fingerprint of the three-byte "abc" clip.
const std::string kSampleReceiptJson =
    R"({"version":"capture_receipt.v1",)"
    R"("requestDigest":"6e66466f98db19d2fa072386691660817c0e3490307d92f6dc4357576bf7afbd",)"
    R"("requestId":"r1","runId":7,"captureSessionId":"abcdef01","startEpochMs":10,"endEpochMs":20,)"
    R"("replay":{"requestedStart100ns":50100000000,"requestedEnd100ns":50200000000,)"
    R"("decodeStart100ns":50095000000,"visibleDuration100ns":100000000,"decodePreroll100ns":5000000,)"
    R"("packetCount":630,"encodedBytes":123456,"reencodedFrames":0,)"
    R"("captureClock":{"utcEpochMs":1700000000000,"qpcNs":5000000000000,)"
    R"("clockSource":"utc_epoch_ms+qpc+wgc_system_relative_time","timebaseVersion":"time_alignment.v2"},)"
    R"("geometryEvents":[{"canonicalMs":1700000000500,"srcWidth":1280,"srcHeight":720,"dstX":-5,"dstY":0,)"
    R"("dstWidth":1920,"dstHeight":1080,"scale":2.0}]},)"
    R"("file":{"size":3,"digest":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}})";

// The clip's writer prepares the receipt beside the clip's sync and publishes it once the clip is durable:
// the receipt's name appears only then, holding the whole synced receipt.
TEST(CaptureReceipt, WritesTheExactReceiptBytesAndNamesThemOnlyWhenPublished)
{
    mz::fakes::TempDir dir;
    std::ofstream(dir / "video-r1.mp4") << "abc";
    mz::fakes::FaultyFileOps ops;
    ReceiptCompanion companion({ "r1", "abcdef01", 7, 10, 20 }, dir / "video-r1.mp4", dir / "video-r1.receipt.json", ops);
    ASSERT_TRUE(companion.prepare(sample_outcome()));
    // After prepare() only the hidden partial file exists beside the clip; the receipt's own name
    // does not appear yet.
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string> { ".video-r1.receipt.json.partial", "video-r1.mp4" }));
    EXPECT_EQ(read_text(dir / ".video-r1.receipt.json.partial"), kSampleReceiptJson);
    EXPECT_EQ(ops.calls(), (std::vector<FileStep> { FileStep::Open, FileStep::Write, FileStep::Fsync, FileStep::Close }));
    EXPECT_FALSE(companion.in_place());

    // publish() adds only the rename and the folder sync to the recorded steps; the receipt's
    // bytes are not written again.
    ASSERT_TRUE(companion.publish());
    EXPECT_TRUE(companion.in_place());
    EXPECT_EQ(read_text(dir / "video-r1.receipt.json"), kSampleReceiptJson);
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string> { "video-r1.mp4", "video-r1.receipt.json" }));
    EXPECT_EQ(ops.calls(),
        (std::vector<FileStep> { FileStep::Open, FileStep::Write, FileStep::Fsync, FileStep::Close, FileStep::Rename,
            FileStep::FsyncDir }));

    // Reading the published file back must give a receipt equal to the one the companion built.
    auto read = read_capture_receipt(dir / "video-r1.receipt.json");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, companion.receipt());
}

TEST(CaptureReceipt, BuildingFailsWithTheFingerprintErrorAndWritesNothing)
{
    mz::fakes::TempDir dir;
    auto receipt = build_capture_receipt({ "r1", "s", 1, 0, 1 }, sample_outcome(), dir / "missing.mp4");
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().rfind("capture artifact read failed: open: No such file", 0), 0u) << receipt.error();

    // No FileOps is passed here. The fingerprint failure must stop prepare() before any partial
    // file is created, leaving the folder empty.
    ReceiptCompanion companion({ "r1", "s", 1, 0, 1 }, dir / "missing.mp4", dir / "missing.receipt.json");
    auto prepared = companion.prepare(sample_outcome());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), receipt.error());
    EXPECT_TRUE(directory_entries(dir.path()).empty());
}

TEST(CaptureReceipt, TheWritersOwnFingerprintIsTakenWithoutReadingTheClip)
{
    mz::fakes::TempDir dir;
    auto outcome = sample_outcome();
    // When the writer supplies its own fingerprint, the clip path is never opened, so a missing
    // clip still builds and the receipt copies that fingerprint exactly.
    outcome.file = mz::records::FileFingerprint { 7, std::string(64, 'a') };
    auto receipt = build_capture_receipt({ "r1", "s", 1, 0, 1 }, outcome, dir / "missing.mp4");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->file, *outcome.file);
}

TEST(CaptureReceipt, ReadingRefusesMissingAndMalformedFiles)
{
    mz::fakes::TempDir dir;
    auto missing = read_capture_receipt(dir / "none.receipt.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("capture receipt read failed: open: ", 0), 0u) << missing.error();
    // A correct version string alone is not enough: an object missing the required fields is
    // rejected as malformed.
    std::ofstream(dir / "other.json") << R"({"version":"capture_receipt.v1","size":3})";
    auto other = read_capture_receipt(dir / "other.json");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "capture receipt is malformed");
}

// A run folder holding the user's own files that a receipt is published into.
struct ReceiptFolder : mz::replay_fixture::UserFolder {
    // The receipt path and the hidden partial name prepare() uses for it, both inside the user's
    // folder.
    const std::filesystem::path receipt = dir / "video-r1.receipt.json";
    const std::filesystem::path partial = dir / ".video-r1.receipt.json.partial";
};

// A small request reused by the folder tests; its receipt is shorter than the sample one.
const CaptureExportRequest kSmallRequest { "r1", "s", 1, 0, 1 };

// What the clip's writer hands over: the outcome with its own fingerprint of the clip.
ReplayExportOutcome fingerprinted_outcome()
{
    ReplayExportOutcome outcome;
    outcome.file = mz::records::FileFingerprint { 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" };
    return outcome;
}

// Drives a receipt as the clip's writer does: prepare(), then publish() once the clip is durable under its
// name; the companion goes when the export ends.
std::expected<void, std::string> publish_receipt(const std::filesystem::path& receipt_path,
    mz::platform::FileOps& ops = mz::platform::system_file_ops())
{
    // The clip path is only derived from the receipt path. publish() runs only if prepare()
    // succeeded, so the first error is the one returned, and the companion is destroyed on return.
    ReceiptCompanion companion(kSmallRequest, receipt_path.parent_path() / "video-r1.mp4", receipt_path, ops);
    auto done = companion.prepare(fingerprinted_outcome());
    if (done)
        done = companion.publish();
    return done;
}

TEST(CaptureReceipt, APartialFileAWriterHoldsFailsTheWriteAndIsLeftAlone)
{
    ReceiptFolder folder;
    std::ofstream(folder.partial) << "someone's";
    // An exclusive flock on the existing partial stands for a live writer that still owns it. The
    // companion must then refuse with EEXIST rather than take the file over.
    int holder = ::open(folder.partial.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto written = publish_receipt(folder.receipt);
    ::close(holder);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "capture receipt partial creation failed: open: File exists (os error 17)");
    // The held partial keeps its foreign bytes, so the failed write neither truncated nor removed
    // it.
    EXPECT_EQ(read_text(folder.partial), "someone's");
    folder.expect_intact("a held partial file", { folder.partial });
}

TEST(CaptureReceipt, APartialFileNobodyHoldsIsAnOrphanAndMakesWayForTheReceipt)
{
    ReceiptFolder folder;
    // A killed writer's partial file, longer than the receipt that takes its place.
    std::ofstream(folder.partial) << kSampleReceiptJson.substr(0, 800);
    // An unlocked partial is treated as an orphan and replaced. Reading the receipt back proves
    // none of the orphan's longer trailing bytes survive.
    ASSERT_TRUE(publish_receipt(folder.receipt));
    folder.expect_intact("an orphaned partial file", { folder.receipt });
    auto read = read_capture_receipt(folder.receipt);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->request_id, "r1");
    EXPECT_EQ(read->file, *fingerprinted_outcome().file);
}

TEST(CaptureReceipt, AFailedStepRemovesOurPartialFileAndLeavesNoReceipt)
{
    struct Case {
        FileStep step;
        const char* error;
        bool receipt_stays; // failed after the rename: the receipt is complete under its name
    };
    const Case cases[] = {
        { FileStep::Open, "capture receipt partial creation failed: open: Input/output error (os error 5)", false },
        { FileStep::Write, "capture receipt write failed: write: Input/output error (os error 5)", false },
        { FileStep::Fsync, "capture receipt write failed: fsync: Input/output error (os error 5)", false },
        { FileStep::Close, "capture receipt write failed: close: Input/output error (os error 5)", false },
        { FileStep::Rename, "capture receipt publication failed: rename: Input/output error (os error 5)", false },
        // A failed folder sync is reported, but the receipt stays so a repeated request can revalidate it.
        { FileStep::FsyncDir, "capture receipt publication failed: fsync: Input/output error (os error 5)", true },
    };
    for (const auto& c : cases) {
        const std::string what = mz::fakes::to_string(c.step);
        ReceiptFolder folder;
        mz::fakes::FaultyFileOps ops;
        // Each case fails one step with EIO in a fresh folder, so later cases are not affected by
        // earlier leftovers.
        ops.fail_at(c.step, 1, EIO);
        auto written = publish_receipt(folder.receipt, ops);
        ASSERT_FALSE(written) << what;
        EXPECT_EQ(written.error(), c.error) << what;
        // Only a failed folder sync leaves the receipt. Failures at or before the rename must
        // leave the folder as it started, with our partial file removed.
        if (c.receipt_stays) {
            folder.expect_intact(what, { folder.receipt });
            EXPECT_EQ(read_capture_receipt(folder.receipt)->file, *fingerprinted_outcome().file) << what;
        } else {
            folder.expect_intact(what);
        }
    }
}

// The clip failed after its receipt was prepared: the receipt is never published and its partial file goes
// with it.
TEST(CaptureReceipt, AReceiptPreparedButNeverPublishedLeavesNothing)
{
    // The companion lives only in this block. Its destruction without publish() must delete the
    // partial file it prepared.
    ReceiptFolder folder;
    {
        ReceiptCompanion companion(kSmallRequest, folder.dir / "video-r1.mp4", folder.receipt);
        ASSERT_TRUE(companion.prepare(fingerprinted_outcome()));
        EXPECT_TRUE(std::filesystem::exists(folder.partial));
    }
    folder.expect_intact("never published");
    // Nothing blocks the next export of the same request.
    ASSERT_TRUE(publish_receipt(folder.receipt));
    folder.expect_intact("the next export", { folder.receipt });
}

TEST(CaptureReceipt, ReplacesAnExistingReceiptAndNeedsAFolder)
{
    ReceiptFolder folder;
    // A stale receipt under the name is replaced by the rename. Its old bytes cannot survive,
    // since the read afterward succeeds.
    std::ofstream(folder.receipt) << "old";
    ASSERT_TRUE(publish_receipt(folder.receipt));
    auto read = read_capture_receipt(folder.receipt);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->request_id, "r1");
    folder.expect_intact("replacing a receipt", { folder.receipt });

    mz::fakes::FaultyFileOps ops;
    // A bare file name and the root both count as having no parent folder, and both are rejected.
    for (const char* path : { "receipt.json", "/" }) {
        auto written = publish_receipt(path, ops);
        ASSERT_FALSE(written) << path;
        EXPECT_EQ(written.error(), "receipt path has no parent");
    }
    // The shared ops records nothing, so the parent check happens before any file step.
    EXPECT_TRUE(ops.calls().empty());
}

} // namespace
