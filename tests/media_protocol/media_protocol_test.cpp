/*
 * Tests serve_managed_video against a temporary root that holds sessions/<id>/video.mp4: which
 * paths select a session, the headers of whole and ranged answers, strict parsing of single byte
 * ranges, and the refusal statuses (400 for malformed input, 410 for a missing or linked-out file,
 * 503 with no root). Before each test the fixture points a fresh root cell at the directory and
 * writes three videos of 2,000,000, 300 and 0 bytes. get builds a request and serves it against
 * that cell.
 */
#include "media_protocol/media_protocol.hpp"

#include "fakes/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace mz::media_protocol;
namespace fs = std::filesystem;

std::string header(const MediaResponse& r, std::string_view name)
{
    for (const auto& [k, v] : r.headers)
        if (k == name)
            return v;
    return "<none>";
}

class MediaProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cell = new_managed_media_root();
        // Every get below relies on this root being set; without one, well-formed paths answer
        // 503.
        ASSERT_TRUE(set_managed_media_root(*cell, dir.path()));
        write_video(12, std::string(2'000'000, 'v'));
        write_video(7, std::string(300, 's'));
        write_video(3, "");
    }
    void write_video(int id, const std::string& bytes)
    {
        fs::create_directories(dir / "sessions" / std::to_string(id));
        std::ofstream(dir / "sessions" / std::to_string(id) / "video.mp4", std::ios::binary) << bytes;
    }
    MediaResponse get(std::string path, std::optional<std::string> range = std::nullopt, std::string method = "GET")
    {
        return serve_managed_video(*cell, MediaRequest { method, path, range });
    }
    mz::fakes::TempDir dir;
    std::shared_ptr<ManagedMediaRoot> cell;
};

TEST_F(MediaProtocolTest, PathsSelectTheSessionVideoOrAnswerTheRequestError)
{
    // Extra, doubled or missing slashes around the path are accepted.
    for (auto path : { "/analysis/12", "/analysis/12/", "///analysis/12//", "analysis/12" }) {
        auto r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(header(r, "Content-Length"), "2000000") << path;
    }
    // Leading zeros are accepted: 007 selects session 7.
    EXPECT_EQ(get("/analysis/007").status, 200);
    // All of these are 400: zero, signed, empty or non-numeric ids, extra or doubled inner
    // segments, the wrong case, and an id too large for 64 bits.
    for (auto path : { "/analysis/0", "/analysis/+5", "/analysis/-5", "/analysis/", "/analysis/12/extra", "//analysis//12",
             "/Analysis/12", "/analysis/18446744073709551616", "/analysis/x", "/analysis/1/2" }) {
        auto r = get(path);
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.body, kRequestErrorBody) << path;
        EXPECT_EQ(header(r, "Content-Type"), "application/json");
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*");
    }
}

TEST_F(MediaProtocolTest, WholeFileAnswersCarryTheVideoHeaders)
{
    auto r = get("/analysis/7");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers,
        (std::vector<std::pair<std::string, std::string>> { { "Content-Type", "video/mp4" }, { "Accept-Ranges", "bytes" },
            { "Access-Control-Allow-Origin", "*" }, { "Content-Length", "300" } }));
    ASSERT_TRUE(r.file);
    EXPECT_EQ(r.file->read_all().value(), std::string(300, 's'));

    // HEAD ignores the range and gives a plain 200 with no body and no Content-Range.
    auto head = get("/analysis/7", "bytes=0-1", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.file);
    EXPECT_EQ(header(head, "Content-Range"), "<none>");
    EXPECT_EQ(get("/analysis/7", std::nullopt, "POST").status, 200);

    auto empty = get("/analysis/3");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(header(empty, "Content-Length"), "0");
    // An empty file has no byte a range could name, so even bytes=0- is refused.
    EXPECT_EQ(get("/analysis/3", "bytes=0-").status, 400);
}

TEST_F(MediaProtocolTest, RangesAreAnsweredWholeAndCheckedStrictly)
{
    struct Case {
        int id;
        const char* range;
        int status;
        const char* content_range;
        std::uint64_t count;
    };
    // Worked examples: bytes=-500 on 2,000,000 bytes is the last 500, 1999500-1999999. bytes=-1000
    // on 300 bytes is clamped to all 300. bytes=0-300 ends past byte 299 and is refused rather
    // than clamped. 32-1999998 holds 1999998-32+1 = 1999967 bytes.
    Case cases[] = {
        // Whole however long: a media element reads a short answer to an open range as the clip's end.
        { 12, "bytes=0-", 206, "bytes 0-1999999/2000000", 2000000 },
        { 12, "bytes=32-1999998", 206, "bytes 32-1999998/2000000", 1999967 },
        { 12, "bytes=1999990-", 206, "bytes 1999990-1999999/2000000", 10 },
        { 12, "bytes=-500", 206, "bytes 1999500-1999999/2000000", 500 },
        { 12, "bytes=0-99", 206, "bytes 0-99/2000000", 100 },
        { 7, "bytes=-1000", 206, "bytes 0-299/300", 300 },
        { 7, "bytes=0-299", 206, "bytes 0-299/300", 300 },
        { 7, "bytes=+0-+1", 206, "bytes 0-1/300", 2 },
        { 7, "bytes=0-300", 400, "", 0 },
        { 7, "bytes=300-", 400, "", 0 },
        { 7, "bytes=5-2", 400, "", 0 },
        { 7, "bytes=-0", 400, "", 0 },
        { 7, "bytes=-", 400, "", 0 },
        { 7, "bytes=0-1,5-6", 400, "", 0 },
        { 7, "Bytes=0-1", 400, "", 0 },
        { 7, "bytes= 0-1", 400, "", 0 },
        { 7, "bytes=0-x", 400, "", 0 },
        { 7, "bytes=0-18446744073709551616", 400, "", 0 },
        { 7, "bytes=0-\x01", 400, "", 0 },
    };
    for (const auto& c : cases) {
        auto r = get("/analysis/" + std::to_string(c.id), c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        // Only 206 answers are checked beyond their status.
        if (c.status != 206)
            continue;
        EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.count)) << c.range;
        EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), "content-range");
        ASSERT_TRUE(r.file);
        // The served file's length and the bytes read both equal the span, not the whole video.
        EXPECT_EQ(r.file->length(), c.count);
        EXPECT_EQ(r.file->read_all()->size(), c.count);
    }
}

TEST_F(MediaProtocolTest, MissingFilesLinksAndEscapesAreRefused)
{
    EXPECT_EQ(get("/analysis/99").status, 410);
    EXPECT_EQ(get("/analysis/99").body, kUnavailableBody);

    // A directory named video.mp4 is treated as missing.
    fs::create_directories(dir / "sessions" / "20" / "video.mp4");
    EXPECT_EQ(get("/analysis/20").status, 410);

    mz::fakes::TempDir outside;
    std::ofstream(outside / "secret.mp4") << "secret";
    fs::create_directories(dir / "sessions" / "21");
    // A video file that links outside the root is refused as unavailable, with 410.
    fs::create_symlink(outside / "secret.mp4", dir / "sessions" / "21" / "video.mp4");
    EXPECT_EQ(get("/analysis/21").status, 410);

    fs::create_directories(outside / "22");
    std::ofstream(outside / "22" / "video.mp4") << "elsewhere";
    // A session directory that links outside is refused as a bad request instead, with 400.
    fs::create_directory_symlink(outside / "22", dir / "sessions" / "22");
    EXPECT_EQ(get("/analysis/22").status, 400);
}

TEST(MediaProtocol, NoRootYetAnswersServiceUnavailable)
{
    auto cell = new_managed_media_root();
    auto r = serve_managed_video(*cell, MediaRequest { "GET", "/analysis/1", std::nullopt });
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, kUnavailableBody);
    // Path checks come before the root check, so a malformed path is 400 even without a root.
    EXPECT_EQ(serve_managed_video(*cell, MediaRequest { "GET", "/analysis/0", std::nullopt }).status, 400);
    // Once the root cell is poisoned, setting a root fails with an error message.
    cell->root.poison_for_test();
    EXPECT_EQ(set_managed_media_root(*cell, "/tmp").error(), "managed media state is unavailable");
}

} // namespace
