/*
 * Tests the line reader, the UTF-8 check, secret redaction and the three readers that turn a
 * child's output into log lines or readiness values. Every reader is fed through a real pipe.
 * pipe_with writes the bytes on its own thread and closes the write end, so each reader runs to
 * end of stream and returns. The tests then inspect what it logged or what it put on its channel.
 * ForwardingTest captures log output so the forwarded lines can be compared exactly.
 */
#include "fakes/hostile_json.hpp"
#include "runtime/line_reader.hpp"
#include "runtime/output_readers.hpp"

#include "log_capture.hpp"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace mz;
using namespace mz::runtime;

namespace {

// A pipe holding `bytes`, its write end closed: the read end sees them, then end of stream.
platform::OwnedFd pipe_with(const std::string& bytes)
{
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    int fds[2];
    // O_CLOEXEC keeps both ends out of any process started while the pipe is open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::OwnedFd read_end(fds[0]);
    // The writing runs on its own thread because a pipe holds only a limited amount; writing a
    // line over 1 MiB here before anyone reads would block forever.
    std::thread writer([fd = fds[1], bytes] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write may accept only part of the buffer, so the loop resumes from the offset
            // already written.
            auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // On a write error the thread stops and closes its end anyway, so the reader still
            // reaches end of stream.
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        ::close(fd);
    });
    // Detaching is possible because the lambda captured the descriptor and a copy of the bytes by
    // value; the thread ends once everything is written or a write fails.
    writer.detach();
    return read_end;
}

// Keeps the first non-string result as the last element, so tests compare the terminator
// (EndOfStream or ReadError) along with the lines.
std::vector<LineResult> all_lines(const std::string& bytes)
{
    LineReader reader(pipe_with(bytes));
    std::vector<LineResult> out;
    for (;;) {
        auto r = reader.read_trimmed_line();
        bool more = std::holds_alternative<std::string>(r);
        out.push_back(std::move(r));
        if (!more)
            return out;
    }
}

class ForwardingTest : public ::testing::Test {
protected:
    std::vector<std::string> logged() const { return m_log.messages(); }
    test_support::LogCapture m_log;
};

} // namespace

TEST(LineReader, TrimsOneLineFeedAndOneCarriageReturn)
{
    // Trace: "two\r\r\n" loses the feed and one carriage return, leaving "two\r"; the lone "\n"
    // gives an empty line; the unterminated tail is still a line before EndOfStream.
    auto lines = all_lines("plain\ncrlf\r\ntwo\r\r\n\nlast without feed");
    std::vector<LineResult> expected { std::string("plain"), std::string("crlf"), std::string("two\r"), std::string(""),
        std::string("last without feed"), EndOfStream {} };
    EXPECT_EQ(lines, expected);
}

TEST(LineReader, AssemblesLinesLongerThanItsBufferAndCapsThemAt1MiB)
{
    // 20 000 bytes is longer than the reader's buffer, so this line has to be assembled from
    // several reads.
    std::string longer(20'000, 'a');
    std::string huge(kMaxLineBytes + 5000, 'b');
    huge[kMaxLineBytes - 1] = '\xC3'; // a two-byte character split by the cap is dropped, not an error
    huge[kMaxLineBytes] = '\xA9';
    // The rest of the capped line, from the 0xA9 byte to its feed, is discarded, and reading
    // resumes cleanly at "next".
    auto lines = all_lines(longer + "\n" + huge + "\nnext\n");
    // Three lines plus the EndOfStream terminator.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::get<std::string>(lines[0]), longer);
    // The cap keeps kMaxLineBytes bytes, the last being the lone lead byte; dropping it leaves
    // kMaxLineBytes - 1 'b's.
    EXPECT_EQ(std::get<std::string>(lines[1]), std::string(kMaxLineBytes - 1, 'b'));
    EXPECT_EQ(std::get<std::string>(lines[2]), "next");
}

TEST(LineReader, InvalidUtf8IsAReadError)
{
    // 0xC3 must be followed by a continuation byte, and 0x28 is not one.
    auto lines = all_lines("good\nbad \xC3\x28 line\nlater\n");
    ASSERT_GE(lines.size(), 2u);
    // Only the first two results are pinned; whether "later" is read after the error is not
    // checked here.
    EXPECT_EQ(lines[1], LineResult(ReadError { "stream did not contain valid UTF-8" }));
}

TEST(Utf8, RejectsOverlongSurrogateAndOutOfRangeForms)
{
    // One ASCII byte, then valid two-, three- and four-byte sequences.
    EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    // In order: overlong two- and three-byte forms, a surrogate, a code point above U+10FFFF, a
    // byte never valid in UTF-8, and a three-byte sequence cut short. The size is streamed because
    // the raw bytes would not print readably.
    for (std::string bad : { "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xE2\x82" })
        EXPECT_FALSE(is_valid_utf8(bad)) << bad.size();
}

TEST(Redaction, ReplacesEverySecretInListOrder)
{
    EXPECT_EQ(redact_secrets("t=abc u=abc s=xyz", { "abc", "xyz" }), "t=[REDACTED] u=[REDACTED] s=[REDACTED]");
    // An empty secret is skipped rather than matching everywhere. Trace of the next case: "ab"
    // turns "aab" into "a[REDACTED]", and "a[RED" then matches its first five characters, leaving
    // "[REDACTED]ACTED]".
    EXPECT_EQ(redact_secrets("t=abc", { "", "abc" }), "t=[REDACTED]");
    // The second secret is searched in the text after the first one's replacements.
    EXPECT_EQ(redact_secrets("aab", { "ab", "a[RED" }), "[REDACTED]ACTED]");
    // Text with no secret in it comes back unchanged.
    EXPECT_EQ(redact_secrets("nothing here", { "abc" }), "nothing here");
}

TEST_F(ForwardingTest, RuntimeStderrIsForwardedUntilTheFirstInvalidLine)
{
    // Each line gets the prefix, loses its CRLF and has both secrets replaced. The empty line is
    // still forwarded, and nothing after the first invalid UTF-8 line is logged.
    runtime_stderr_forwarder(pipe_with("one tok and tok, sec\r\n\nbad \xFF\nafter\n"), { "tok", "sec" });
    std::vector<std::string> expected { "[desktop-runtime] one [REDACTED] and [REDACTED], [REDACTED]", "[desktop-runtime] " };
    EXPECT_EQ(logged(), expected);
}

TEST_F(ForwardingTest, SidecarReadinessLineIsSentNotLoggedAndOtherLinesAreForwarded)
{
    auto [tx, rx] = make_channel<SidecarReadiness>(1);
    // The port-0 line is refused and forwarded like any other line. The "00042" line is the
    // readiness and is sent, not logged. The port-43 line comes after readiness, so it is just
    // forwarded.
    sidecar_stderr_reader(pipe_with("booting tok\n"
                                    "coach sidecar listening on http://127.0.0.1:0\n"
                                    "coach sidecar listening on http://127.0.0.1:00042\n"
                                    "coach sidecar listening on http://127.0.0.1:43\n"),
        "tok", std::move(tx));
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::Value);
    // Leading zeros are dropped from the port in the URL sent.
    EXPECT_EQ(got.value->value(), "http://127.0.0.1:42");
    std::vector<std::string> expected { "[coach-sidecar] booting [REDACTED]",
        "[coach-sidecar] coach sidecar listening on http://127.0.0.1:0",
        "[coach-sidecar] coach sidecar listening on http://127.0.0.1:43" };
    EXPECT_EQ(logged(), expected);
}

TEST_F(ForwardingTest, SidecarWithoutReadinessReportsItsEnd)
{
    // Plain noise and an invalid line both end the stream without readiness, and each must still
    // produce an error value on the channel.
    for (std::string bytes : { "just noise\n", "bad \xFF bytes\n" }) {
        auto [tx, rx] = make_channel<SidecarReadiness>(1);
        sidecar_stderr_reader(pipe_with(bytes), "tok", std::move(tx));
        auto got = rx.try_recv();
        ASSERT_EQ(got.status, RecvStatus::Value);
        EXPECT_EQ(got.value->error(), "Coach sidecar exited before readiness");
    }
}

// Only the first line is read for readiness: trailing output is ignored, a missing feed is
// accepted, and each failure has its own text.
TEST(RuntimeReadinessReader, ReportsEachWayTheFirstLineCanFail)
{
    struct Case {
        std::string bytes;
        std::string expected;
    } cases[] = {
        { "{\"type\":\"ready\",\"port\":8765}\nmore output\n", "8765" },
        { "{\"type\":\"ready\",\"port\":8765}", "8765" },
        { "", "local runtime exited before readiness" },
        { "{\"type\":\"ready\",\xFF}\n", "failed to read runtime readiness: stream did not contain valid UTF-8" },
        { "hello\n", "local runtime emitted malformed readiness JSON" },
    };
    for (const auto& c : cases) {
        auto [tx, rx] = make_channel<RuntimeReadiness>(1);
        runtime_readiness_reader(pipe_with(c.bytes), std::move(tx));
        auto got = rx.try_recv();
        ASSERT_EQ(got.status, RecvStatus::Value);
        // A held value is the port, printed in decimal, so success and failure compare as one
        // string.
        EXPECT_EQ(*got.value ? std::to_string(**got.value) : got.value->error(), c.expected);
    }
}

TEST(RuntimeReadinessReader, DeepOrIllFormedFirstLinesAreRefused)
{
    // Each listed value is placed as the port inside an otherwise well-formed object.
    for (const auto& hostile : fakes::hostile_json_values()) {
        auto [tx, rx] = make_channel<RuntimeReadiness>(1);
        runtime_readiness_reader(pipe_with(R"({"type":"ready","port":)" + hostile.value + "}\n"), std::move(tx));
        auto got = rx.try_recv();
        ASSERT_EQ(got.status, RecvStatus::Value);
        // Bytes that are not UTF-8 are refused by the line reader before any parsing.
        bool ascii = std::ranges::all_of(hostile.value, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        // Pure-ASCII values reach the JSON parser and fail there; anything else is stopped earlier
        // by the UTF-8 check.
        EXPECT_EQ(got.value->error(), ascii ? "local runtime emitted malformed readiness JSON" : "failed to read runtime readiness: stream did not contain valid UTF-8")
            << hostile.name;
    }
}
