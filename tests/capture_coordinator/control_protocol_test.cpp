/*
 * Exercises the capture coordinator's control server over real loopback sockets with the blocking
 * ControlClient. The tests cover the secret, the line limit and one request per receive, the
 * checks on request fields, eviction when every place is taken, bind failure, repeated shutdown,
 * and each time limit. Every test builds its own coordinator, and ControlTimeLimits shortens the
 * limits so that timeouts show within a second. Answers are compared as whole strings, so the
 * server's key order is part of what is checked.
 */
#include "coordinator_fixture.hpp"
#include "fakes/hostile_json.hpp"

#include "lib/native_log.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace mz::capture_coordinator::testing {
namespace {

class ControlProtocol : public ::testing::Test {
protected:
    CoordinatorFixture f;
    // Members are initialised in declaration order, so `f` exists before its endpoint is read; the
    // endpoint is dereferenced unchecked, so a bind failure here would be undefined behaviour.
    CaptureControlEndpoint endpoint = *capture_control_endpoint(*f.coordinator);
    std::string status_request() { return R"({"type":"status","secret":")" + endpoint.secret + R"("})"; }
    std::string export_request(const std::string& fields)
    {
        return R"({"type":"exportReplay","secret":")" + endpoint.secret + R"(",)" + fields + "}";
    }
};

TEST_F(ControlProtocol, AFreshStatusAnswersTheDisabledRecordWithSortedKeys)
{
    EXPECT_TRUE(endpoint.address.starts_with("127.0.0.1:"));
    // A fresh endpoint is on loopback and its secret is 64 characters long.
    EXPECT_EQ(endpoint.secret.size(), 64u);
    ControlClient client(endpoint.address);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.ask(status_request()),
        R"({"ok":true,"status":{"captureSessionId":null,"enabled":false,"kovaakProcessPresent":false,"phase":"disabled",)"
        R"("raw":{"reason":null,"state":"disabled"},"reason":null,"video":{"reason":null,"state":"disabled"},"windowHandle":null},"type":"statusResult"})");
}

TEST_F(ControlProtocol, AWrongSecretIsRefusedAndTheConnectionStaysUsable)
{
    ControlClient client(endpoint.address);
    EXPECT_EQ(client.ask(R"({"type":"status","secret":"nope"})"), R"({"code":"control_auth_failed","ok":false,"type":"controlError"})");
    // Refusals leave the connection open: a bad secret or a blank line each get an error answer,
    // and the next valid request still succeeds.
    EXPECT_EQ(client.ask("   "), R"({"code":"control_message_invalid","ok":false,"type":"controlError"})");
    EXPECT_TRUE(client.ask(status_request()).starts_with(R"({"ok":true,"status":)"));
}

TEST_F(ControlProtocol, DeepOrIllFormedLinesAreRefusedAndTheConnectionStaysUsable)
{
    ControlClient client(endpoint.address);
    // As deep as a line under the length limit allows.
    for (const auto& hostile : fakes::hostile_json_values(2000)) {
        for (const auto& line :
            { R"({"type":"status","secret":)" + hostile.value + "}", status_request().insert(1, R"("x":)" + hostile.value + ",") }) {
            EXPECT_EQ(client.ask(line), R"({"code":"control_message_invalid","ok":false,"type":"controlError"})") << hostile.name;
            EXPECT_TRUE(client.ask(status_request()).starts_with(R"({"ok":true,"status":)")) << hostile.name;
        }
    }
}

TEST_F(ControlProtocol, LineLimitAndOneRequestPerReceive)
{
    {
        ControlClient client(endpoint.address);
        auto request = status_request();
        // Padding brings the line to 16383 bytes before its line feed, which is answered; one more
        // byte (16384) is refused and the connection is closed.
        request += std::string(16383 - request.size(), ' ');
        EXPECT_TRUE(client.ask(request).starts_with(R"({"ok":true)"));
        request += ' ';
        EXPECT_EQ(client.ask(request), R"({"code":"control_message_invalid","ok":false,"type":"controlError"})");
        EXPECT_TRUE(client.closed());
    }
    {
        ControlClient client(endpoint.address);
        // Two complete lines in one send get a single refusal and a close, not two answers.
        client.send_raw(status_request() + "\n" + status_request() + "\n");
        EXPECT_EQ(client.read_line(), R"({"code":"control_message_invalid","ok":false,"type":"controlError"})");
        EXPECT_TRUE(client.closed());
    }
}

TEST_F(ControlProtocol, RequestValuesAreCheckedBeforeAnythingRuns)
{
    struct Case {
        std::string request;
        std::string answer;
    };
    // Each case changes one field of an otherwise valid export: a 64-character session id and "r1"
    // pass on their own.
    const std::string session(64, 'a');
    auto fields = [&](std::string request_id, std::string run_id, std::string sid, std::string start, std::string end) {
        return R"("requestId":")" + request_id + R"(","runId":)" + run_id + R"(,"captureSessionId":")" + sid
            + R"(","startEpochMs":)" + start + R"(,"endEpochMs":)" + end;
    };
    std::string invalid = R"({"code":"control_message_invalid","ok":false,"type":"controlError"})";
    // These cases show the rules: runId must be a positive integer (0, -1 and 1.5 fail), requestId
    // may not exceed 64 characters or hold a space, captureSessionId of 7 or 129 characters fails
    // while 8 and 64 pass, start equal to end gives control_window_invalid, type is case-sensitive
    // and unknown keys are refused.
    Case cases[] = {
        { export_request(fields("r1", "0", session, "1", "2")), invalid },
        { export_request(fields("r1", "-1", session, "1", "2")), invalid },
        { export_request(fields("r1", "1.5", session, "1", "2")), invalid },
        { export_request(fields(std::string(65, 'r'), "1", session, "1", "2")), invalid },
        { export_request(fields("bad id", "1", session, "1", "2")), invalid },
        { export_request(fields("r1", "1", "1234567", "1", "2")), invalid },
        { export_request(fields("r1", "1", std::string(129, 's'), "1", "2")), invalid },
        { export_request(fields("r1", "1", session, "5", "5")), R"({"code":"control_window_invalid","ok":false,"type":"controlError"})" },
        { R"({"type":"Status","secret":")" + endpoint.secret + R"("})", invalid },
        { R"({"type":"status","secret":")" + endpoint.secret + R"(","extra":1})", invalid },
        // A valid export with nothing capturing fails in the export handling, not in the checks.
        { export_request(fields(std::string(64, 'r'), "1", std::string(8, 's'), "1", "2")), "" },
        { R"({"type":"releaseCaptureSession","secret":")" + endpoint.secret + R"(","captureSessionId":")" + session + R"("})",
            R"({"code":"capture_session_mismatch","ok":false,"type":"releaseCaptureSessionResult"})" },
        { R"({"type":"flushRawSnapshot","secret":")" + endpoint.secret + R"(","captureSessionId":")" + session + R"("})",
            R"({"code":"capture_session_mismatch","ok":false,"type":"flushRawSnapshotResult"})" },
    };
    ControlClient client(endpoint.address);
    for (const auto& c : cases) {
        auto answer = client.ask(c.request);
        // An empty expected answer means the request passed the checks, so only the result type
        // and ok:false are checked.
        if (c.answer.empty())
            EXPECT_TRUE(answer.find("\"type\":\"exportReplayResult\"") != std::string::npos && answer.find("\"ok\":false") != std::string::npos)
                << answer;
        else
            EXPECT_EQ(answer, c.answer) << c.request;
    }
}

TEST_F(ControlProtocol, WithEveryPlaceTakenTheLeastRecentlyActiveConnectionMakesRoomAndIsLoggedOnce)
{
    // The log is reset and reopened in the test directory, so the count below sees only lines
    // written by this test.
    reset_native_log_for_test();
    init_native_log(f.dir / "logs");
    // Every place taken by connections that showed the secret, oldest first; the oldest then speaks again.
    std::vector<std::unique_ptr<ControlClient>> held;
    // 32 authenticated clients fill every place; the 2 ms gaps give each one a distinct
    // last-activity time.
    for (int i = 0; i < 32; ++i) {
        held.push_back(std::make_unique<ControlClient>(endpoint.address));
        ASSERT_TRUE(held.back()->ask(status_request()).starts_with(R"({"ok":true)")) << i;
        std::this_thread::sleep_for(2ms);
    }
    // held[0] speaks again, which leaves held[1] the least recently active.
    ASSERT_TRUE(held[0]->ask(status_request()).starts_with(R"({"ok":true)"));
    std::this_thread::sleep_for(50ms); // every connection back to waiting for its next line
    // Two newcomers: the second connection made room first, then the third; the oldest stays.
    for (std::size_t newcomer = 0; newcomer < 2; ++newcomer) {
        held.push_back(std::make_unique<ControlClient>(endpoint.address));
        EXPECT_TRUE(held.back()->ask(status_request()).starts_with(R"({"ok":true)")) << newcomer;
        // The first newcomer evicts held[1] and the second evicts held[2], while held[0] keeps its
        // place.
        EXPECT_TRUE(held[newcomer + 1]->closed()) << newcomer;
    }
    EXPECT_TRUE(held[0]->ask(status_request()).starts_with(R"({"ok":true)"));
    EXPECT_TRUE(held[3]->ask(status_request()).starts_with(R"({"ok":true)"));
    std::ifstream in(f.dir / "logs" / "native.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        lines += line.find("connection limit reached; the least recently active connection made room") != std::string::npos;
    // Two evictions happened, but only the first one writes this log line.
    EXPECT_EQ(lines, 1u) << "one line, the next one held back";
    held.clear();
    reset_native_log_for_test();
}

TEST(ControlServer, ABindFailureLeavesACoordinatorThatCannotBeSwitchedOn)
{
    CoordinatorFixture f("192.0.2.1"); // not an address of this machine
    EXPECT_EQ(capture_control_endpoint(*f.coordinator).error(), "capture control server is unavailable");
    // The bind failure shows as the status reason and as the error returned when switching on.
    EXPECT_EQ(f.status().reason, "capture_control_bind_failed");
    EXPECT_EQ(set_capture_enabled(*f.coordinator, true).error(), "capture_control_bind_failed");
}

TEST(ControlServer, ShutdownIsQuickAndHarmlessTwice)
{
    CoordinatorFixture f;
    auto endpoint = *capture_control_endpoint(*f.coordinator);
    ControlClient idle(endpoint.address);
    auto start = std::chrono::steady_clock::now();
    shutdown_capture_coordinator(*f.coordinator);
    // A second shutdown must do no harm, and both calls together must finish within 2 s even with
    // an idle client still connected.
    shutdown_capture_coordinator(*f.coordinator);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(capture_control_endpoint(*f.coordinator).error(), "capture control server is unavailable");
}

// Short limits, so each way a connection runs out of time shows within a second.
class ControlTimeLimits : public ::testing::Test {
protected:
    // Read time-out 100 ms, first-line budget 400 ms, line deadline 800 ms, idle limit 800 ms.
    CoordinatorFixture f { "127.0.0.1", [](CoordinatorEnvironment& env) {
                              env.read_timeout = 100ms;
                              env.first_line_budget = 400ms;
                              env.line_deadline = 800ms;
                              env.idle_limit = 800ms;
                          } };
    CaptureControlEndpoint endpoint = *capture_control_endpoint(*f.coordinator);
    std::string status_request() { return R"({"type":"status","secret":")" + endpoint.secret + R"("})"; }
    // Sends `bytes` one at a time, `gap` apart.
    static void trickle(ControlClient& client, const std::string& bytes, std::chrono::milliseconds gap)
    {
        for (char c : bytes) {
            client.send_raw(std::string(1, c));
            std::this_thread::sleep_for(gap);
        }
    }
};

TEST_F(ControlTimeLimits, ConnectionsThatRunOutOfTimeAreClosed)
{
    const std::string refused = R"({"code":"control_message_invalid","ok":false,"type":"controlError"})";
    {
        SCOPED_TRACE("silent from the accept");
        ControlClient client(endpoint.address);
        // The client never sends, so the server closes the connection and read_line returns empty.
        EXPECT_EQ(client.read_line(), "");
        EXPECT_TRUE(client.closed());
    }
    {
        SCOPED_TRACE("a first line that never ends, one byte every read time-out and more");
        ControlClient client(endpoint.address);
        // Seven bytes 150 ms apart take about 1050 ms. Each gap is longer than the 100 ms read
        // time-out, so the 400 ms first-line budget is what ends the line, with a refusal before
        // the close.
        trickle(client, "{\"type\"", 150ms);
        EXPECT_EQ(client.read_line(), refused);
        EXPECT_TRUE(client.closed());
    }
    {
        SCOPED_TRACE("a wrong secret does not buy time: the next line is held to the budget too");
        ControlClient client(endpoint.address);
        EXPECT_EQ(client.ask(R"({"type":"status","secret":"nope"})"),
            R"({"code":"control_auth_failed","ok":false,"type":"controlError"})");
        // After the refusal the client stays silent, and the connection is closed with no answer.
        EXPECT_EQ(client.read_line(), "");
        EXPECT_TRUE(client.closed());
    }
    {
        SCOPED_TRACE("idle after the secret");
        ControlClient client(endpoint.address);
        EXPECT_TRUE(client.ask(status_request()).starts_with(R"({"ok":true)"));
        // Once the secret has been shown, silence ends at the idle limit, closing without an
        // answer.
        EXPECT_EQ(client.read_line(), "");
        EXPECT_TRUE(client.closed());
    }
    {
        SCOPED_TRACE("a later line begun and never finished");
        ControlClient client(endpoint.address);
        EXPECT_TRUE(client.ask(status_request()).starts_with(R"({"ok":true)"));
        // A partial later line gets a refusal once the line deadline passes, and then the
        // connection closes.
        client.send_raw("{\"ty");
        EXPECT_EQ(client.read_line(), refused);
        EXPECT_TRUE(client.closed());
    }
}

TEST_F(ControlTimeLimits, APauseInsideALineKeepsWhatCameSoFar)
{
    ControlClient client(endpoint.address);
    EXPECT_TRUE(client.ask(status_request()).starts_with(R"({"ok":true)"));
    // Pauses longer than the read time-out, the whole line inside the line deadline.
    auto line = status_request() + "\n";
    // The three pieces go at about 0, 250 and 500 ms. Each pause is longer than the read time-out,
    // but the whole line arrives inside the 800 ms line deadline, so the bytes sent before each
    // pause are kept.
    client.send_raw(line.substr(0, 10));
    std::this_thread::sleep_for(250ms);
    client.send_raw(line.substr(10, 20));
    std::this_thread::sleep_for(250ms);
    client.send_raw(line.substr(30));
    EXPECT_TRUE(client.read_line().starts_with(R"({"ok":true)"));
}

} // namespace
} // namespace mz::capture_coordinator::testing
