/*
 * Tests the MP4 writer and the export around it: box layout byte by byte, durations, the edit
 * list, and the timing and keyframe tables. They then cover publication of the file through a
 * file-operations interface that tests can fault or watch. write_to_vector plans an input and
 * writes it into memory, and export_replay_mp4 must publish exactly those bytes. find_box walks
 * the written boxes by path so each table can be read back with the big-endian readers. The export
 * tests cover path refusal, cleanup after every failing step, the order of writeback and fsync,
 * and the publication order of a receipt companion.
 */
#include "replay/mp4_boxes.hpp"
#include "replay/mp4_writer.hpp"
#include "replay/receipt_capture.hpp"

#include "fakes/faulty_file_ops.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/user_tree.hpp"
#include "replay/replay_fixture.hpp"
#include "replay/user_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace mz::window_capture;
using namespace mz::replay_fixture;
using mz::fakes::FileStep;
using K = ReplayExportErrorKind;

// Reads four bytes at the offset as a big-endian number, the byte order of MP4 fields.
std::uint32_t be32(std::span<const std::byte> b, std::size_t at)
{
    return std::to_integer<std::uint32_t>(b[at]) << 24 | std::to_integer<std::uint32_t>(b[at + 1]) << 16
        | std::to_integer<std::uint32_t>(b[at + 2]) << 8 | std::to_integer<std::uint32_t>(b[at + 3]);
}
std::uint16_t be16(std::span<const std::byte> b, std::size_t at)
{
    return std::uint16_t(std::to_integer<unsigned>(b[at]) << 8 | std::to_integer<unsigned>(b[at + 1]));
}
// Joins two 32-bit halves, high half first.
std::uint64_t be64(std::span<const std::byte> b, std::size_t at)
{
    return std::uint64_t(be32(b, at)) << 32 | be32(b, at + 4);
}

std::string text_at(std::span<const std::byte> b, std::size_t at, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// The payload of the box at a path such as "moov/trak/mdia/minf/stbl/stco" (full-box headers included).
std::span<const std::byte> find_box(std::span<const std::byte> bytes, std::string_view path)
{
    std::string_view head = path.substr(0, 4);
    std::size_t at = 0;
    // Walks sibling boxes, each starting with a 32-bit size that includes its 8-byte header.
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = be32(bytes, at);
        // A size below the header size, or one that runs past the buffer, stops the walk, and the
        // box is then reported missing.
        if (size < 8 || at + size > bytes.size())
            break;
        if (text_at(bytes, at + 4, 4) == head) {
            auto payload = bytes.subspan(at + 8, size - 8);
            if (path.size() == 4)
                return payload;
            // Container payloads that start with fields before their children.
            std::size_t skip = head == "stsd" ? 8 : head == "dref" ? 8 : head == "avc1" ? 78 : 0;
            // Drops the first name and its slash from the path and continues the search inside
            // this box's children.
            return find_box(payload.subspan(skip), path.substr(5));
        }
        at += size;
    }
    // A missing box fails the test but returns an empty span, so callers reading from it see no
    // bytes.
    ADD_FAILURE() << "no box " << path;
    return {};
}

// Three samples whose file sizes are 100, 200 and 50 bytes (one NAL unit each).
ReplayExportInput three_sample_input(std::array<std::size_t, 3> sizes = { 100, 200, 50 })
{
    ReplaySnapshot snap;
    for (std::size_t i = 0; i < 3; ++i) {
        // Each sample is stored as a 4-byte length plus its unit, so a unit of size - 4 bytes
        // gives a sample of exactly size bytes.
        Bytes au = annex_b_unit(i == 0 ? 0x65 : 0x41, sizes[i] - 4);
        snap.total_bytes += au.size();
        snap.packets.push_back({ SharedBytes::copy_of(au), std::int64_t(i) * 166'666, 166'666, i == 0 });
    }
    snap.requested_start_100ns = 0;
    snap.requested_end_100ns = 499'998;
    snap.end_offset_100ns = 499'998;
    // 1920 × 1080 is what the tkhd and avc1 checks read back.
    return make_input(std::move(snap), synthetic_sequence_header(), 1920, 1080);
}

Bytes write_to_vector(const ReplayExportInput& input)
{
    auto plan = plan_replay_mp4(input);
    EXPECT_TRUE(plan);
    VectorSink sink;
    auto outcome = write_mp4_file(sink, input, *plan);
    EXPECT_TRUE(outcome);
    return sink.bytes();
}

TEST(Mp4Writer, ThreeSampleClipHasItsExactLayout)
{
    Bytes file = write_to_vector(three_sample_input());
    const Bytes ftyp = concat({ Bytes { std::byte(0), std::byte(0), std::byte(0), std::byte(32) } });
    EXPECT_EQ(be32(file, 0), 32u);
    EXPECT_EQ(text_at(file, 4, 28), std::string("ftypisom\0\0\x02\0isomiso2avc1mp41", 28));
    // The mdat size is its 8-byte header plus the three samples: 8 + 100 + 200 + 50 = 358.
    EXPECT_EQ(be32(file, 32), 358u);
    EXPECT_EQ(text_at(file, 36, 4), "mdat");
    EXPECT_EQ(be32(file, 40), 96u); // first sample: its NAL length, then the NAL header byte
    EXPECT_EQ(file[44], std::byte(0x65));
    // The samples follow back to back at 40 + 100 = 140 and 140 + 200 = 340, each led by a length
    // of size - 4.
    EXPECT_EQ(be32(file, 140), 196u);
    EXPECT_EQ(be32(file, 340), 46u);
    // moov starts at 32 + 358 = 390, after ftyp and mdat.
    EXPECT_EQ(text_at(file, 32 + 358 + 4, 4), "moov");

    auto stco = find_box(file, "moov/trak/mdia/minf/stbl/stco");
    EXPECT_EQ(stco.size(), 12u);
    EXPECT_EQ(be32(stco, 4), 1u);
    // A single chunk, at offset 40, where the mdat payload begins.
    EXPECT_EQ(be32(stco, 8), 40u);
    auto stsz = find_box(file, "moov/trak/mdia/minf/stbl/stsz");
    // A sample size of 0 means each sample's size is listed, three of them here.
    EXPECT_EQ(be32(stsz, 4), 0u);
    EXPECT_EQ(be32(stsz, 8), 3u);
    EXPECT_EQ(be32(stsz, 12), 100u);
    EXPECT_EQ(be32(stsz, 16), 200u);
    EXPECT_EQ(be32(stsz, 20), 50u);
    auto stsc = find_box(file, "moov/trak/mdia/minf/stbl/stsc");
    // One 20-byte stsc entry puts all three samples in the single chunk.
    EXPECT_EQ(stsc.size(), 20u);
    EXPECT_EQ(be32(stsc, 12), 3u);

    // Fixed-size boxes (payload = size - 8).
    const std::pair<const char*, std::size_t> fixed[] = { { "moov/mvhd", 100 }, { "moov/trak/tkhd", 84 },
        { "moov/trak/edts", 36 }, { "moov/trak/edts/elst", 28 }, { "moov/trak/mdia/mdhd", 24 }, { "moov/trak/mdia/hdlr", 37 },
        { "moov/trak/mdia/minf/vmhd", 12 }, { "moov/trak/mdia/minf/dinf", 28 }, { "moov/trak/mdia/minf/dinf/dref", 20 },
        { "moov/trak/mdia/minf/dinf/dref/url ", 4 } };
    // Each box in the list must have exactly the payload size given.
    for (auto [path, size] : fixed)
        EXPECT_EQ(find_box(file, path).size(), size) << path;

    auto tkhd = find_box(file, "moov/trak/tkhd");
    EXPECT_EQ(be32(tkhd, 0), 7u); // version 0, flags 7
    // Width and height are in 16.16 fixed point: 0x0780 is 1920 and 0x0438 is 1080.
    EXPECT_EQ(be32(tkhd, 76), 0x07800000u);
    EXPECT_EQ(be32(tkhd, 80), 0x04380000u);
    auto avc1 = find_box(file, "moov/trak/mdia/minf/stbl/stsd/avc1");
    EXPECT_EQ(be16(avc1, 24), 0x0780);
    EXPECT_EQ(be16(avc1, 26), 0x0438);
    auto avcc = find_box(file, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    // avcC carries the same record that avc_config_from_sequence_header builds.
    EXPECT_EQ(Bytes(avcc.begin(), avcc.end()), *avc_config_from_sequence_header(synthetic_sequence_header()));
    auto hdlr = find_box(file, "moov/trak/mdia/hdlr");
    EXPECT_EQ(text_at(hdlr, 8, 4), "vide");
    EXPECT_EQ(text_at(hdlr, 24, 13), std::string("VideoHandler\0", 13));
    auto mdhd = find_box(file, "moov/trak/mdia/mdhd");
    // The time scale is 10,000,000 per second, so a duration of 499,998 is the media duration in
    // 100 ns units.
    EXPECT_EQ(be32(mdhd, 12), 10'000'000u);
    EXPECT_EQ(be32(mdhd, 16), 499'998u);
    EXPECT_EQ(be16(mdhd, 20), 0x55C4);
}

TEST(Mp4Writer, DurationsAndEditListFollowTheWindow)
{
    // One keyframe at 900,000 lasting 1,100,000, in a window [1,000,000, 2,000,000), so 100,000 of
    // it is preroll.
    ReplaySnapshot snap;
    snap.packets.push_back({ SharedBytes::copy_of(annex_b_unit(0x65, 50)), 900'000, 1'100'000, true });
    snap.total_bytes = 54;
    snap.requested_start_100ns = 1'000'000;
    snap.requested_end_100ns = 2'000'000;
    snap.decode_start_100ns = 900'000;
    snap.start_offset_100ns = 100'000;
    snap.end_offset_100ns = 1'100'000;
    Bytes file = write_to_vector(make_input(std::move(snap), synthetic_sequence_header()));
    // mvhd and tkhd give the visible 1,000,000, not the media's 1,100,000.
    EXPECT_EQ(be32(find_box(file, "moov/mvhd"), 16), 1'000'000u);
    EXPECT_EQ(be32(find_box(file, "moov/trak/tkhd"), 20), 1'000'000u);
    auto elst = find_box(file, "moov/trak/edts/elst");
    EXPECT_EQ(elst[0], std::byte(1)); // version 1: 64-bit fields
    EXPECT_EQ(be32(elst, 4), 1u);
    // The single edit shows 1,000,000 of media starting at media time 100,000, so the preroll is
    // decoded but not shown. 0x00010000 is a rate of 1.0 in 16.16 fixed point.
    EXPECT_EQ(be64(elst, 8), 1'000'000u);
    EXPECT_EQ(be64(elst, 16), 100'000u);
    EXPECT_EQ(be32(elst, 24), 0x00010000u);
}

TEST(Mp4Writer, TimingRunsAndKeyframeNumbers)
{
    ReplaySnapshot snap;
    std::int64_t pts = 0;
    for (int i = 0; i < 120; ++i) {
        // Only the step after packet 2 is 166,667, so packet 2 lasts one unit longer, since each
        // duration comes from the next pts.
        std::int64_t step = i == 2 ? 166'667 : 166'666;
        Bytes au = annex_b_unit(i % 60 == 0 ? 0x65 : 0x41, 10);
        snap.total_bytes += au.size();
        // Every packet after the third carries 166,666, which becomes the last packet's own
        // duration.
        snap.packets.push_back({ SharedBytes::copy_of(au), pts, i < 3 ? step : 166'666, i % 60 == 0 });
        pts += step;
    }
    snap.requested_end_100ns = pts;
    snap.end_offset_100ns = pts;
    Bytes file = write_to_vector(make_input(std::move(snap), synthetic_sequence_header()));
    auto stts = find_box(file, "moov/trak/mdia/minf/stbl/stts");
    // Runs of equal durations: 2 of 166,666, then 1 of 166,667, then the remaining 117 of 166,666.
    ASSERT_EQ(be32(stts, 4), 3u);
    EXPECT_EQ(be32(stts, 8), 2u);
    EXPECT_EQ(be32(stts, 12), 166'666u);
    EXPECT_EQ(be32(stts, 16), 1u);
    EXPECT_EQ(be32(stts, 20), 166'667u);
    EXPECT_EQ(be32(stts, 24), 117u);
    EXPECT_EQ(be32(stts, 28), 166'666u);
    auto stss = find_box(file, "moov/trak/mdia/minf/stbl/stss");
    ASSERT_EQ(be32(stss, 4), 2u);
    // The keyframes at packets 0 and 60 are listed as sample numbers 1 and 61, counted from one.
    EXPECT_EQ(be32(stss, 8), 1u);
    EXPECT_EQ(be32(stss, 12), 61u);
}

TEST(Mp4Boxes, BoxHelpersFrameTheirPayload)
{
    auto box = write_mp4_box("free", Bytes(3, std::byte(9)));
    ASSERT_TRUE(box);
    // 8 bytes of size and type plus 3 bytes of payload make 11.
    EXPECT_EQ(box->size(), 11u);
    EXPECT_EQ(be32(*box, 0), 11u);
    EXPECT_EQ(text_at(*box, 4, 4), "free");
    auto full = full_box_payload(1, 0x107, Bytes(1, std::byte(5)));
    // A full-box payload starts with its version byte and flags, followed by the payload bytes.
    EXPECT_EQ(full, (Bytes { std::byte(1), std::byte(0), std::byte(0), std::byte(7), std::byte(5) }));
}

// ---- files -------------------------------------------------------------------------------------------

TEST(Mp4Export, PublishesTheClipAndLeavesNoPartialFile)
{
    // The export must publish exactly the bytes written in memory and report what it wrote.
    mz::fakes::TempDir dir;
    ReplayExportInput input = three_sample_input();
    const Bytes expected = write_to_vector(input);
    // Holds one reference to the first packet's bytes, to see whether the export lets go of its
    // own.
    auto bytes_held = input.snapshot.packets[0].data;
    auto outcome = export_replay_mp4(std::move(input), dir / "video-r1.mp4");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string> { "video-r1.mp4" });
    EXPECT_EQ(read_file(dir / "video-r1.mp4"), expected);
    // The input was moved into the export, and once the export returns only the test's copy
    // remains.
    EXPECT_EQ(bytes_held.use_count(), 1); // the input's references are gone
    EXPECT_EQ(outcome->packet_count, 3u);
    // 100 + 200 + 50 bytes of sample data.
    EXPECT_EQ(outcome->encoded_bytes, 350u);
    EXPECT_EQ(outcome->visible_duration_100ns, 499'998);
    EXPECT_EQ(outcome->decode_preroll_100ns, 0);
    EXPECT_EQ(outcome->reencoded_frames, 0u);
    EXPECT_EQ(outcome->clock, capture_clock());
    // Fingerprinted as written: the same size and SHA-256 as the published file read back.
    auto on_disk = file_fingerprint(dir / "video-r1.mp4");
    ASSERT_TRUE(on_disk) << on_disk.error();
    ASSERT_TRUE(outcome->file);
    EXPECT_EQ(*outcome->file, *on_disk);
    EXPECT_EQ(outcome->file->size, expected.size());
}

// What the system's sha256sum says of a file, or "" when it cannot run.
std::string sha256sum_of(const std::filesystem::path& path)
{
    std::string out;
    if (FILE* pipe = popen(("sha256sum '" + path.string() + "'").c_str(), "r")) {
        char buffer[128];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        pclose(pipe);
    }
    // The hash is the text before the first space, at most 64 characters.
    return out.substr(0, std::min<std::size_t>(out.find(' '), 64));
}

// Enough samples to fill batches both by bytes (a few large ones) and by piece count (many small ones).
ReplayExportInput many_batch_input()
{
    ReplaySnapshot snap;
    for (std::size_t i = 0; i < 1500; ++i) {
        // Packets 7, 507 and 1007 each take three quarters of a batch, while the rest range from
        // 40 to 136 bytes, so batches fill both by bytes and by piece count.
        const std::size_t size = i % 500 == 7 ? ClipFileWriter::batch_bytes * 3 / 4 + i : 40 + i % 97;
        Bytes au = annex_b_unit(i % 60 == 0 ? 0x65 : 0x41, size);
        // Varies every 13th byte from index 5, so the packets differ in content and not only in
        // size.
        for (std::size_t b = 5; b < au.size(); b += 13)
            au[b] = std::byte(i * 31 + b);
        snap.total_bytes += au.size();
        snap.packets.push_back({ SharedBytes::copy_of(au), std::int64_t(i) * 166'666, 166'666, i % 60 == 0 });
    }
    snap.requested_start_100ns = 0;
    snap.requested_end_100ns = 1500 * 166'666;
    snap.end_offset_100ns = snap.requested_end_100ns;
    return make_input(std::move(snap), synthetic_sequence_header(), 1920, 1080);
}

TEST(Mp4Export, AClipOfManyBatchesIsFingerprintedAsSha256sumReadsIt)
{
    ReplayExportInput input = many_batch_input();
    const Bytes expected = write_to_vector(input);
    // More than two batches of bytes, so the clip needs several writes.
    ASSERT_GT(expected.size(), 2 * ClipFileWriter::batch_bytes);

    mz::fakes::TempDir dir;
    mz::fakes::FaultyFileOps ops;
    auto outcome = export_replay_mp4(std::move(input), dir / "video-many.mp4", ops);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_GE(ops.count(FileStep::Write), 3);
    EXPECT_EQ(read_file(dir / "video-many.mp4"), expected);
    ASSERT_TRUE(outcome->file);
    EXPECT_EQ(outcome->file->size, expected.size());
    // The digest taken while writing must match sha256sum of the file read back.
    EXPECT_EQ(outcome->file->digest, sha256sum_of(dir / "video-many.mp4"));
}

// Notes each writeback asked for, with the file's size at that moment, and when the sync came.
class WritebackLog final : public ForwardingFileOps {
public:
    struct Range {
        off_t offset, length, file_size;
    };
    std::vector<Range> ranges;
    std::size_t ranges_before_sync = 0;
    bool synced = false;

    mz::platform::SysResult<> start_writeback(int fd, off_t offset, off_t length) override
    {
        // Notes the file's size when each writeback is asked for, to show that the range had
        // already been written.
        struct stat st {};
        ::fstat(fd, &st);
        ranges.push_back({ offset, length, st.st_size });
        return real.start_writeback(fd, offset, length);
    }
    mz::platform::SysResult<> fsync(int fd) override
    {
        // Keeps the number of ranges seen at the first fsync.
        if (!synced)
            ranges_before_sync = ranges.size();
        synced = true;
        return real.fsync(fd);
    }
};

TEST(Mp4Export, TheDeviceStartsOnEachWrittenBatchAndTheSyncStillComesLast)
{
    mz::fakes::TempDir dir;
    WritebackLog ops;
    auto outcome = export_replay_mp4(many_batch_input(), dir / "video-many.mp4", ops);
    ASSERT_TRUE(outcome) << outcome.error().message;
    // The ranges must tile [0, size) in order with no gap or overlap, and each must lie within
    // what the file already held.
    const auto size = off_t(std::filesystem::file_size(dir / "video-many.mp4"));
    ASSERT_GE(ops.ranges.size(), 3u);
    // One range per batch, back to back from the start, each already written when asked for, covering
    // the whole clip before its one fsync.
    off_t next = 0;
    for (const auto& range : ops.ranges) {
        EXPECT_EQ(range.offset, next);
        EXPECT_GT(range.length, 0);
        EXPECT_LE(range.offset + range.length, range.file_size);
        next = range.offset + range.length;
    }
    EXPECT_EQ(next, size);
    EXPECT_TRUE(ops.synced);
    // No writeback range may come after the fsync.
    EXPECT_EQ(ops.ranges_before_sync, ops.ranges.size());
}

TEST(Mp4Export, RefusesUnusableOutputPathsBeforeAnythingElse)
{
    mz::fakes::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // The refused paths are a relative path, another extension, no extension, a name that is only
    // ".mp4", a missing directory, and a parent that is a file.
    const std::filesystem::path refused[] = { "video.mp4", dir / "video.mov", dir / "video", dir / ".mp4",
        dir / "missing" / "video.mp4", dir / "file" / "video.mp4" };
    for (const auto& path : refused) {
        mz::fakes::FaultyFileOps ops;
        auto result = export_replay_mp4(three_sample_input(), path, ops);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().message, "replay output must be a new absolute .mp4 in an existing directory");
        EXPECT_EQ(result.error().kind, K::IoFailure);
        // Each of these is refused before any file operation runs.
        EXPECT_TRUE(ops.calls().empty());
    }
    // The extension is matched regardless of case.
    for (const char* name : { "a.MP4", "b.Mp4" })
        EXPECT_TRUE(export_replay_mp4(three_sample_input(), dir / name)) << name;
}

TEST(Mp4Export, APlanErrorOrAnExistingOutputCreatesNothing)
{
    mz::fakes::TempDir dir;
    mz::fakes::FaultyFileOps ops;
    ReplayExportInput bad = three_sample_input();
    bad.width = 0;
    auto planned = plan_replay_mp4(bad);
    ASSERT_FALSE(planned);
    // A plan error comes back exactly as plan_replay_mp4 gives it, before any file step.
    auto refused = export_replay_mp4(std::move(bad), dir / "a.mp4", ops);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, planned.error().message);
    EXPECT_EQ(refused.error().kind, planned.error().kind);
    std::ofstream(dir / "b.mp4") << "mine";
    // An existing output is refused and left untouched.
    auto exists = export_replay_mp4(three_sample_input(), dir / "b.mp4", ops);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message, "replay MP4 output already exists");
    EXPECT_EQ(exists.error().kind, K::IoFailure);
    EXPECT_TRUE(ops.calls().empty());
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string> { "b.mp4" });
    EXPECT_EQ(read_file(dir / "b.mp4"), (Bytes { std::byte('m'), std::byte('i'), std::byte('n'), std::byte('e') }));
}

TEST(Mp4Export, PartialNamesCarryThePidAndGiveUpAfterSixteenTakenNames)
{
    mz::fakes::TempDir dir;
    auto reserved = reserve_partial_mp4(dir / "video-abc.mp4");
    ASSERT_TRUE(reserved);
    std::string name = reserved->guard.path().filename().string();
    // Partial files get hidden names beside the output that carry the process id.
    std::string prefix = ".video-abc.mp4.partial-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    ::close(reserved->fd);

    mz::fakes::FaultyFileOps ops;
    // The first 16 opens find their names taken, so the export gives up after 16 tries.
    for (int i = 1; i <= 16; ++i)
        ops.fail_at(FileStep::Open, i, EEXIST);
    auto refused = export_replay_mp4(three_sample_input(), dir / "c.mp4", ops);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "replay MP4 could not reserve a unique partial file");
    EXPECT_EQ(ops.count(FileStep::Open), 16);

    mz::fakes::FaultyFileOps fifteen;
    // With 15 taken names, the sixteenth open succeeds.
    for (int i = 1; i <= 15; ++i)
        fifteen.fail_at(FileStep::Open, i, EEXIST);
    EXPECT_TRUE(export_replay_mp4(three_sample_input(), dir / "d.mp4", fifteen));

    mz::fakes::FaultyFileOps denied;
    // Any error other than a taken name stops the export at the first open.
    denied.fail_at(FileStep::Open, 1, EACCES);
    auto failed = export_replay_mp4(three_sample_input(), dir / "e.mp4", denied);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.rfind("replay MP4 partial creation failed: open: ", 0), 0u) << failed.error().message;
    EXPECT_EQ(denied.count(FileStep::Open), 1);
}

TEST(Mp4Export, AFailureAtAnyFileStepLeavesNeitherOutputNorPartialFile)
{
    // Samples larger than the writer's batch, so writes reach the file while samples are written.
    const std::array<std::size_t, 3> sizes = { ClipFileWriter::batch_bytes + 10'000, ClipFileWriter::batch_bytes + 20'000, 9'000 };
    // How many writes one export makes: each of them is failed in turn below.
    mz::fakes::TempDir probe_dir;
    mz::fakes::FaultyFileOps probe;
    ASSERT_TRUE(export_replay_mp4(three_sample_input(sizes), probe_dir / "v.mp4", probe));
    const int writes = probe.count(FileStep::Write);
    // At least three writes, so both the sample writes and the final flush get failed below.
    ASSERT_GE(writes, 3);

    struct Case {
        FileStep step;
        int nth;
        const char* prefix;
        K kind;
    };
    std::vector<Case> cases = {
        { FileStep::Open, 1, "replay MP4 partial creation failed: ", K::IoFailure },
        { FileStep::Fsync, 1, "replay MP4 finalization failed: ", K::FinalizationFailure },
        { FileStep::Close, 1, "replay MP4 finalization failed: ", K::FinalizationFailure },
        { FileStep::RenameNoReplace, 1, "replay MP4 atomic publication failed: ", K::FinalizationFailure },
        { FileStep::FsyncDir, 1, "replay MP4 atomic publication failed: ", K::FinalizationFailure },
    };
    // The last write is the flush at finalization. Every earlier one is a sample write, with its
    // own message and kind.
    for (int n = 1; n <= writes; ++n)
        cases.push_back({ FileStep::Write, n, n == writes ? "replay MP4 flush failed: " : "MP4 sample write failed: ",
            n == writes ? K::FinalizationFailure : K::IoFailure });
    for (const auto& c : cases) {
        UserFolder folder;
        mz::fakes::FaultyFileOps ops;
        // EIO is error 5 on Linux, the number each message must carry.
        ops.fail_at(c.step, c.nth, EIO);
        auto result = export_replay_mp4(three_sample_input(sizes), folder.dir / "video.mp4", ops);
        const std::string what = std::string(mz::fakes::to_string(c.step)) + " #" + std::to_string(c.nth);
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error().message.rfind(c.prefix, 0), 0u) << what << ": " << result.error().message;
        EXPECT_NE(result.error().message.find("(os error 5)"), std::string::npos) << what;
        EXPECT_EQ(result.error().kind, c.kind) << what;
        // Afterwards the folder must hold neither the output nor a partial file.
        folder.expect_intact(what);
    }
}

// Lets a file appear at the output path between the existence check and the publication.
class RacingFileOps final : public ForwardingFileOps {
public:
    explicit RacingFileOps(std::filesystem::path intruder)
        : m_intruder(std::move(intruder))
    {
    }
    // Writes the intruder at the output path during the clip's fsync, after the existence check
    // and before the output name is taken.
    mz::platform::SysResult<> fsync(int fd) override
    {
        std::ofstream(m_intruder) << "someone else's";
        return real.fsync(fd);
    }

private:
    std::filesystem::path m_intruder;
};

TEST(Mp4Export, NeverOverwritesAFileThatAppearedDuringTheWrite)
{
    mz::fakes::TempDir dir;
    RacingFileOps ops(dir / "video.mp4");
    // Publication must not replace the intruder: the export fails as an existing output, and the
    // intruder's content stays.
    auto result = export_replay_mp4(three_sample_input(), dir / "video.mp4", ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "replay MP4 output already exists");
    EXPECT_EQ(result.error().kind, K::IoFailure);
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string> { "video.mp4" });
    std::ifstream in(dir / "video.mp4");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "someone else's");
}

// The clip's receipt rides along with its export: it is synced beside the clip and may name the clip only
// once the clip is durable under its name.
CaptureExportRequest receipt_request()
{
    return { "r1", "abcdef01", 7, 1'700'000'002'000, 1'700'000'004'000 };
}

TEST(Mp4ExportWithReceipt, TheReceiptReachesItsNameOnlyAfterTheClipAndItsFolderAreSynced)
{
    mz::fakes::TempDir dir;
    mz::fakes::TempDir outside;
    const auto user = mz::fakes::seed_user_tree(dir.path(), outside.path());
    // A symlink named after the clip, which must survive the export unchanged.
    std::filesystem::create_symlink(dir / "notes.txt", dir / "video-r1.mp4.link");
    const auto before = mz::fakes::layout_of(dir.path());
    mz::fakes::FaultyFileOps ops;
    // The companion shares the export's file operations, so the receipt's steps appear in the same
    // call log.
    ReceiptCompanion receipt(receipt_request(), dir / "video-r1.mp4", dir / "video-r1.receipt.json", ops);
    auto outcome = export_replay_mp4(three_sample_input(), dir / "video-r1.mp4", ops, &receipt);
    ASSERT_TRUE(outcome) << outcome.error().message;

    // Both files synced before either name appears; then the clip's name and its folder, then the receipt's.
    auto calls = ops.calls();
    auto clip_named = std::find(calls.begin(), calls.end(), FileStep::RenameNoReplace);
    ASSERT_NE(clip_named, calls.end());
    // Two file syncs, one for the clip and one for the receipt, come before the clip's name
    // appears.
    EXPECT_EQ(std::count(calls.begin(), clip_named, FileStep::Fsync), 2);
    // Next come the clip's no-replace rename and its folder sync, and only after them the
    // receipt's rename and folder sync.
    EXPECT_EQ(std::vector<FileStep>(clip_named, calls.end()),
        (std::vector<FileStep> { FileStep::RenameNoReplace, FileStep::FsyncDir, FileStep::Rename, FileStep::FsyncDir }));

    auto stored = read_capture_receipt(dir / "video-r1.receipt.json");
    ASSERT_TRUE(stored) << stored.error();
    // The receipt names the clip by the fingerprint of the published file.
    EXPECT_EQ(stored->file, *file_fingerprint(dir / "video-r1.mp4"));
    EXPECT_EQ(*stored, receipt.receipt());
    EXPECT_EQ(stored->request_digest, export_request_digest(receipt_request()));
    auto after = mz::fakes::layout_of(dir.path());
    // Each name is erased once, and what remains must equal the layout from before the export.
    EXPECT_EQ(after.erase("video-r1.mp4") + after.erase("video-r1.receipt.json"), 2u);
    EXPECT_EQ(after, before);
}

TEST(Mp4ExportWithReceipt, AFailureAtAnyStepNeverLeavesAReceiptWithoutItsClip)
{
    struct Case {
        FileStep step;
        int nth;
        const char* error; // what the caller is told
        K kind;
        bool both_stay; // only the receipt's folder sync failed: both are complete under their names
    };
    // Open 2 is the receipt's partial file, after the clip's. Only a failed folder sync for the
    // receipt leaves both files, because both names are already in place by then.
    const Case cases[] = {
        { FileStep::Open, 2, "capture receipt partial creation failed: open: Input/output error (os error 5)", K::IoFailure, false },
        { FileStep::RenameNoReplace, 1, "replay MP4 atomic publication failed: renameat2: Input/output error (os error 5)",
            K::FinalizationFailure, false },
        { FileStep::FsyncDir, 1, "replay MP4 atomic publication failed: fsync: Input/output error (os error 5)",
            K::FinalizationFailure, false },
        { FileStep::Rename, 1, "capture receipt publication failed: rename: Input/output error (os error 5)", K::IoFailure, false },
        { FileStep::FsyncDir, 2, "capture receipt publication failed: fsync: Input/output error (os error 5)", K::IoFailure, true },
        // The two file syncs run at once, so Fsync 1 and 2 are the clip's and the receipt's in either order.
        { FileStep::Fsync, 1, nullptr, K::IoFailure, false },
        { FileStep::Fsync, 2, nullptr, K::IoFailure, false },
    };
    // The two file syncs race, so their messages are collected and compared as one set at the end.
    std::multiset<std::pair<std::string, K>> sync_failures;
    for (const auto& c : cases) {
        const std::string what = std::string(mz::fakes::to_string(c.step)) + " #" + std::to_string(c.nth);
        UserFolder folder;
        mz::fakes::FaultyFileOps ops;
        ops.fail_at(c.step, c.nth, EIO);
        {
            // The companion's scope closes before the folder is checked.
            ReceiptCompanion receipt(receipt_request(), folder.dir / "video-r1.mp4", folder.dir / "video-r1.receipt.json", ops);
            auto outcome = export_replay_mp4(three_sample_input(), folder.dir / "video-r1.mp4", ops, &receipt);
            ASSERT_FALSE(outcome) << what;
            if (c.error) {
                EXPECT_EQ(outcome.error().message, c.error) << what;
                EXPECT_EQ(outcome.error().kind, c.kind) << what;
            } else {
                sync_failures.insert({ outcome.error().message, outcome.error().kind });
            }
        }
        if (c.both_stay) {
            folder.expect_intact(what, { folder.dir / "video-r1.mp4", folder.dir / "video-r1.receipt.json" });
            // The surviving receipt names the clip as it is on disk.
            EXPECT_EQ(read_capture_receipt(folder.dir / "video-r1.receipt.json")->file, *file_fingerprint(folder.dir / "video-r1.mp4"))
                << what;
        } else {
            folder.expect_intact(what);
        }
    }
    EXPECT_EQ(sync_failures,
        (std::multiset<std::pair<std::string, K>> {
            { "replay MP4 finalization failed: fsync: Input/output error (os error 5)", K::FinalizationFailure },
            { "capture receipt write failed: fsync: Input/output error (os error 5)", K::IoFailure } }));
}

// Holds the first fsync until a second one starts (or a few seconds pass) and notes whether they met.
class RendezvousFileOps final : public ForwardingFileOps {
public:
    bool met = false;
    mz::platform::SysResult<> fsync(int fd) override
    {
        {
            std::unique_lock lock(m_mutex);
            // The first fsync waits up to 5 s for a second one, and met records whether it came.
            if (++m_syncs == 1)
                met = m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_syncs > 1; });
            // Wakes a waiting first sync once the second has counted itself.
            m_changed.notify_all();
        }
        return real.fsync(fd);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_syncs = 0;
};

TEST(Mp4ExportWithReceipt, TheReceiptIsSyncedWhileTheClipsSyncRuns)
{
    mz::fakes::TempDir dir;
    RendezvousFileOps ops;
    ReceiptCompanion receipt(receipt_request(), dir / "video-r1.mp4", dir / "video-r1.receipt.json", ops);
    ASSERT_TRUE(export_replay_mp4(three_sample_input(), dir / "video-r1.mp4", ops, &receipt));
    // The waits met, so the receipt's sync started while the clip's sync was held.
    EXPECT_TRUE(ops.met);
    EXPECT_TRUE(read_capture_receipt(dir / "video-r1.receipt.json"));
}

} // namespace
