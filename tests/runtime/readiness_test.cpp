/*
 * Table-driven tests of the two pure readiness parsers: the sidecar's one-line text announcement
 * and the runtime's one-line JSON object. Each case pairs an input with either the normalised
 * value or the exact error text, so one comparison covers both outcomes.
 */
#include "runtime/readiness.hpp"

#include <gtest/gtest.h>

using namespace mz::runtime;

TEST(SidecarReadiness, AcceptsOnlyTheExactLineWithAPortFrom1To65535)
{
    // The sidecar parser has only this one error text, whatever the deviation.
    const std::string bad = "Coach sidecar emitted malformed readiness message";
    // Only an exact, case-sensitive match of this prefix followed by decimal digits alone is
    // accepted; leading zeros are allowed and dropped.
    const std::string prefix = "coach sidecar listening on http://127.0.0.1:";
    struct Case {
        std::string line;
        std::string expected;
    } cases[] = {
        { prefix + "8765", "http://127.0.0.1:8765" },
        { prefix + "1", "http://127.0.0.1:1" },
        { prefix + "65535", "http://127.0.0.1:65535" },
        { prefix + "0008080", "http://127.0.0.1:8080" },
        { prefix + "0", bad },
        { prefix + "65536", bad },
        { prefix + "99999999999999999999999", bad },
        { prefix, bad },
        { prefix + "8080/", bad },
        { prefix + "8080 ", bad },
        { prefix + "+8080", bad },
        { "Coach sidecar listening on http://127.0.0.1:8080", bad },
        { " " + prefix + "8080", bad },
        { "coach sidecar listening on http://localhost:8080", bad },
    };
    for (const auto& c : cases) {
        auto got = parse_sidecar_readiness(c.line);
        // On failure the offending line is printed with the mismatch.
        EXPECT_EQ(got ? *got : got.error(), c.expected) << c.line;
    }
}

TEST(RuntimeReadiness, AcceptsAnObjectOfExactlyTypeReadyAndAnIntegerPort)
{
    // Given when the text is not a single JSON value: empty, plain text, or an object followed by
    // more text.
    const std::string json = "local runtime emitted malformed readiness JSON";
    // Given for well-formed JSON of the wrong shape: a port outside 1..65535, a port that is not
    // an integer literal, another type value, an extra or missing key, or an array. Surrounding
    // whitespace and CRLF are accepted.
    const std::string message = "local runtime emitted malformed readiness message";
    struct Case {
        std::string line;
        std::string expected; // port in decimal, or the error text
    } cases[] = {
        { R"({"type":"ready","port":8765})", "8765" },
        { "{\"port\": 9000, \"type\": \"ready\"}\n", "9000" },
        { "  {\"type\":\"ready\",\"port\":65535}\r\n", "65535" },
        { "not json\n", json },
        { "", json },
        { R"({"type":"ready","port":9000} trailing)", json },
        { R"({"type":"ready","port":0})", message },
        { R"({"type":"ready","port":65536})", message },
        { R"({"type":"ready","port":-1})", message },
        { R"({"type":"ready","port":9000.0})", message },
        { R"({"type":"ready","port":9e3})", message },
        { R"({"type":"ready","port":"9000"})", message },
        { R"({"type":"started","port":9000})", message },
        { R"({"type":"ready","port":9000,"pid":1})", message },
        { R"({"port":9000})", message },
        { R"([9000])", message },
    };
    for (const auto& c : cases) {
        auto got = parse_runtime_readiness(c.line);
        EXPECT_EQ(got ? std::to_string(*got) : got.error(), c.expected) << c.line;
    }
}
