#include "raw_input/snapshot_file.hpp"

#include "fakes/fake_clock.hpp"
#include "fakes/faulty_file_ops.hpp"
#include "fakes/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace mz::raw_input {
namespace {

using fakes::FakeClock;
using fakes::TempDir;

std::string hex(std::span<const std::byte> bytes)
{
    std::string out;
    char digits[3];
    for (auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", unsigned(b));
        out += digits;
    }
    return out;
}

std::vector<std::byte> unhex(std::string_view text)
{
    std::vector<std::byte> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(std::byte(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

std::vector<std::byte> file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::byte> out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

void put_bytes(const std::filesystem::path& path, std::span<const std::byte> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(RawSnapshotFile, EncodesTheGoldenBytes)
{
    EXPECT_EQ(hex(encode_raw_snapshot({})), "4d5a52490200000000000000");
    std::vector<RawPoint> one = { { 1700000000000, -1, 2, 5 } };
    EXPECT_EQ(hex(encode_raw_snapshot(one)),
        "4d5a5249"
        "02000000"
        "01000000"
        "0068e5cf8b010000"
        "ffffffff"
        "02000000"
        "05000000");
}

TEST(RawSnapshotFile, ReaderReachesEveryErrorInOrder)
{
    auto valid = encode_raw_snapshot(std::vector<RawPoint> { { 1000, 1, 1, 0 } });
    auto with = [&](auto change) {
        auto bytes = valid;
        change(bytes);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::byte> bytes;
        SnapshotErrorKind kind;
        const char* message;
    };
    std::vector<Case> cases = {
        { "too large", std::vector<std::byte>(kSnapshotByteLimit + 1), SnapshotErrorKind::InvalidData,
            "raw input snapshot exceeds byte limit" },
        { "short", unhex("4d5a5249020000"), SnapshotErrorKind::InvalidData, "invalid raw input snapshot" },
        { "magic", with([](auto& b) { b[0] = std::byte { 'X' }; }), SnapshotErrorKind::InvalidData, "invalid raw input snapshot" },
        { "version 3", with([](auto& b) { b[4] = std::byte { 3 }; }), SnapshotErrorKind::InvalidData,
            "unsupported raw input snapshot version" },
        { "version 0 before reserved", with([](auto& b) {
             b[4] = std::byte { 0 };
             b[6] = std::byte { 1 };
         }),
            SnapshotErrorKind::InvalidData, "unsupported raw input snapshot version" },
        { "reserved", with([](auto& b) { b[7] = std::byte { 1 }; }), SnapshotErrorKind::InvalidData,
            "unsupported raw input snapshot header" },
        { "count", unhex("4d5a52490200000041420f00"), SnapshotErrorKind::InvalidData, "raw input snapshot has too many points" },
        { "one byte long", with([](auto& b) { b.push_back(std::byte { 0 }); }), SnapshotErrorKind::UnexpectedEof,
            "truncated raw input snapshot" },
        { "one byte short", with([](auto& b) { b.pop_back(); }), SnapshotErrorKind::UnexpectedEof, "truncated raw input snapshot" },
        { "buttons", with([](auto& b) { b[28] = std::byte { 8 }; }), SnapshotErrorKind::InvalidData,
            "raw input buttons use unsupported bits" },
    };
    for (const auto& c : cases) {
        auto parsed = parse_raw_snapshot(c.bytes);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error(), (SnapshotError { c.kind, c.message })) << c.name;
    }
}

TEST(RawSnapshotFile, ValidationChecksButtonsOrderAndSpan)
{
    struct Case {
        std::vector<RawPoint> points;
        const char* error; // nullptr: valid
    };
    std::vector<Case> cases = {
        { {}, nullptr },
        { { { 0, 0, 0, 7 }, { 605'000, 1, 0, 7 } }, nullptr },
        { { { 0, 0, 0, 0 }, { 605'001, 1, 0, 0 } }, "raw input snapshot exceeds retention window" },
        { { { 5, 0, 0, 0 }, { 4, 1, 0, 0 } }, "raw input timestamps must be monotonic" },
        { { { 5, 0, 0, 8 } }, "raw input buttons use unsupported bits" },
        // Extreme stamps saturate instead of wrapping into a small span.
        { { { INT64_MIN, 0, 0, 0 }, { INT64_MAX, 0, 0, 0 } }, "raw input snapshot exceeds retention window" },
    };
    for (const auto& c : cases) {
        auto result = validate_raw_points(c.points);
        if (!c.error) {
            EXPECT_TRUE(result) << result.error().message;
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
            EXPECT_EQ(result.error().kind, SnapshotErrorKind::InvalidData);
        }
    }
    EXPECT_EQ(validate_raw_points(std::vector<RawPoint>(kMaxPoints + 1)).error().message, "raw input snapshot has too many points");
}

TEST(RawSnapshotFile, NormalisationPutsButtonChangesBeforeMergedMotion)
{
    const std::int64_t t = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::vector<RawPoint> in;
        std::vector<RawPoint> out;
    };
    std::vector<Case> cases = {
        { "merge per millisecond", { { t, 5, 0, 0 }, { t, 3, 1, 1 }, { t + 1, 0, 0, 1 } }, { { t, 0, 0, 1 }, { t, 8, 1, 1 } } },
        { "two stamps", { { t, 1, 1, 0 }, { t, 2, 2, 0 }, { t + 1, -3, 0, 0 } }, { { t, 3, 3, 0 }, { t + 1, -3, 0, 0 } } },
        { "left then right in one point", { { t, 0, 0, 3 } }, { { t, 0, 0, 1 }, { t, 0, 0, 3 } } },
        { "zero sum motion vanishes", { { t, 4, 0, 0 }, { t, -4, 0, 0 } }, {} },
        { "release", { { t, 0, 0, 4 }, { t + 2, 1, 0, 0 } }, { { t, 0, 0, 4 }, { t + 2, 0, 0, 0 }, { t + 2, 1, 0, 0 } } },
    };
    for (const auto& c : cases) {
        auto normalized = normalize_raw_points(c.in);
        ASSERT_TRUE(normalized) << c.name;
        EXPECT_EQ(*normalized, c.out) << c.name;
        auto again = normalize_raw_points(*normalized);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(*again, *normalized) << c.name << ": normalisation is idempotent";
    }

    std::vector<RawPoint> overflow = { { t, INT32_MAX, 0, 0 }, { t, 1, 0, 0 } };
    EXPECT_EQ(normalize_raw_points(overflow).error(),
        (SnapshotError { SnapshotErrorKind::InvalidData, "raw input normalization failed: AggregateOverflow" }));
}

struct WriteFixture : ::testing::Test {
    TempDir dir;
    FakeClock clock;
    std::filesystem::path path = dir / "raw-input" / "buffer.bin";
    RawInputTelemetry telemetry { clock };
};

TEST_F(WriteFixture, WritesNormalisedVersionTwoAndReadsItBack)
{
    const std::int64_t t = 1'700'000'000'000;
    std::deque<RawPoint> ring = { { t, 5, 0, 0 }, { t, 3, 1, 1 } };
    auto written = write_raw_snapshot(path, ring, telemetry);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->points, 2u);
    EXPECT_EQ(written->snapshot_at_ms, t);
    EXPECT_EQ(ring, (std::deque<RawPoint> { { t, 0, 0, 1 }, { t, 8, 1, 1 } }));
    EXPECT_FALSE(std::filesystem::exists(dir / "raw-input" / "buffer.bin.tmp"));

    auto read = read_raw_snapshot_file(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 2);
    EXPECT_EQ(read->points, std::vector<RawPoint>(ring.begin(), ring.end()));

    auto status = build_raw_input_status(telemetry, false);
    EXPECT_EQ(status.last_snapshot_at_ms, t);
    EXPECT_EQ(status.last_snapshot_points, 2u);
    EXPECT_EQ(status.buffered_points, 2u);
}

TEST_F(WriteFixture, FailedWritesLeaveTheOldFileAndRecordTheirCode)
{
    std::deque<RawPoint> ring = { { 1000, 1, 0, 0 } };
    ASSERT_TRUE(write_raw_snapshot(path, ring, telemetry));
    auto before = file_bytes(path);

    struct Case {
        fakes::FileStep step;
        int error;
    };
    for (auto c : { Case { fakes::FileStep::Open, EACCES }, Case { fakes::FileStep::Write, ENOSPC },
             Case { fakes::FileStep::Fsync, EIO }, Case { fakes::FileStep::Rename, EXDEV } }) {
        fakes::FaultyFileOps ops;
        ops.fail_at(c.step, 1, c.error);
        std::deque<RawPoint> next = { { 1000, 1, 0, 0 }, { 1001, 2, 0, 0 } };
        EXPECT_EQ(write_raw_snapshot(path, next, telemetry, ops).error(), "raw_snapshot_failed");
        EXPECT_EQ(next.size(), 2u) << "the ring is unchanged";
        EXPECT_EQ(file_bytes(path), before) << to_string(c.step);
        auto status = build_raw_input_status(telemetry, false);
        EXPECT_EQ(status.snapshot_error_code, "trace_snapshot_failed");
        EXPECT_TRUE(status.snapshot_error->starts_with("failed to write raw input snapshot: "));
    }

    std::deque<RawPoint> overflowing = { { 2000, INT32_MAX, 0, 0 }, { 2000, INT32_MAX, 0, 0 } };
    EXPECT_EQ(write_raw_snapshot(path, overflowing, telemetry).error(), "raw_snapshot_failed");
    auto status = build_raw_input_status(telemetry, false);
    EXPECT_EQ(status.snapshot_error_code, "trace_snapshot_invalid");
    EXPECT_EQ(status.snapshot_error, "failed to normalize raw input snapshot: raw input normalization failed: AggregateOverflow");
    EXPECT_EQ(status.snapshot_failures, 5u);

    // A good write clears whatever was recorded.
    ASSERT_TRUE(write_raw_snapshot(path, ring, telemetry));
    EXPECT_FALSE(build_raw_input_status(telemetry, false).snapshot_error_code);
}

TEST_F(WriteFixture, NeverWritesThroughALinkAtTheTemporaryName)
{
    std::filesystem::create_directories(path.parent_path());
    auto victim = dir / "victim";
    put_bytes(victim, unhex("01020304"));
    std::filesystem::create_symlink(victim, dir / "raw-input" / "buffer.bin.tmp");
    std::deque<RawPoint> ring;
    EXPECT_FALSE(write_raw_snapshot(path, ring, telemetry));
    EXPECT_EQ(hex(file_bytes(victim)), "01020304");
}

TEST_F(WriteFixture, ReadsMissingFilesAsNotFoundAndDiscardsBadOnesOverOlderOnes)
{
    EXPECT_EQ(read_raw_snapshot_file(path).error().kind, SnapshotErrorKind::NotFound);

    std::filesystem::create_directories(path.parent_path());
    put_bytes(path.parent_path() / "buffer.bin.invalid", unhex("00"));
    put_bytes(path, unhex("4d5a524903000000"));
    auto moved = discard_snapshot_file(path);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, path.parent_path() / "buffer.bin.invalid");
    EXPECT_EQ(hex(file_bytes(*moved)), "4d5a524903000000");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(discard_snapshot_file(path).error().kind, SnapshotErrorKind::NotFound);
}

} // namespace
} // namespace mz::raw_input
