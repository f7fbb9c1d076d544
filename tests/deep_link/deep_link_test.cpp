/*
 * Tests turn a launch argument into a single log line that keeps the source label, the scene and
 * only whether ticket and dc are present, and into an empty string when the text is not a link.
 * The table covers several cases: the last scene wins, an empty or differently cased key falls
 * back to scene=open, a newline becomes a space, and only the exact lowercase scheme followed by a
 * colon counts. The second test goes through the real native log and checks that exactly one line
 * is written and that the ticket value never appears in it.
 */
#include "deep_link/deep_link.hpp"

#include "fakes/temp_dir.hpp"
#include "lib/native_log.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using mz::deep_link::deep_link_log_line;

TEST(DeepLinkLogging, RecordsSceneAndPresenceOnly)
{
    struct Case {
        const char* text;
        const char* line; // empty: not a link
    };
    // Values after "scene=" are kept as written, including percent escapes, later '=' signs and a
    // '#' fragment; only the newline changes.
    Case cases[] = {
        { "mirelozandit://auth?scene=login&ticket=S3CR3T&dc=1", "deep-link: source=cold-start scene=login ticket=true dc=true" },
        { "mirelozandit:", "deep-link: source=cold-start scene=open ticket=false dc=false" },
        { "mirelozandit://auth", "deep-link: source=cold-start scene=open ticket=false dc=false" },
        { "mirelozandit://a?scene=&ticket=", "deep-link: source=cold-start scene=open ticket=false dc=false" },
        { "mirelozandit://a?Scene=x", "deep-link: source=cold-start scene=open ticket=false dc=false" },
        { "mirelozandit://a?scene=a%20b", "deep-link: source=cold-start scene=a%20b ticket=false dc=false" },
        { "mirelozandit://a?scene=one&scene=two", "deep-link: source=cold-start scene=two ticket=false dc=false" },
        { "mirelozandit://a?scene=a=b#frag", "deep-link: source=cold-start scene=a=b#frag ticket=false dc=false" },
        { "mirelozandit://a?scene=x\ny 1700000000000 forged",
            "deep-link: source=cold-start scene=x y 1700000000000 forged ticket=false dc=false" },
        { "mirelozandit", "" },
        { "MIRELOZANDIT://auth", "" },
        { "https://example.org/?scene=x", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(deep_link_log_line("cold-start", c.text), c.line) << c.text;
    // A 300-character scene is cut to 256 characters. With L as the length of the line for an
    // empty scene, the result must measure L + 256.
    EXPECT_EQ(deep_link_log_line("x", "mirelozandit://a?scene=" + std::string(300, 's')).size(),
        std::string("deep-link: source=x scene= ticket=false dc=false").size() + 256);
}

TEST(DeepLinkLogging, SecondLaunchLogsOneLinePerLinkAndNeverTheTicket)
{
    // Reset before init so that no log state left by another test is reused; the final reset
    // leaves nothing behind for the next test.
    mz::reset_native_log_for_test();
    mz::fakes::TempDir dir;
    mz::init_native_log(dir / "logs");
    // Only the third argument is a link, so the program path and --flag must add nothing, which
    // the single-newline check at the end confirms.
    std::vector<std::string> args { "/usr/bin/mirelo-zandit-desktop", "--flag", "mirelozandit://auth?scene=login&ticket=S3CR3T&dc=1" };
    mz::deep_link::log_forwarded_deep_links("secondary-instance", args);
    std::ifstream in(dir / "logs" / "native.log");
    std::stringstream stream;
    stream << in.rdbuf();
    auto text = stream.str();
    // The leading space requires the native log to write some prefix before each message.
    EXPECT_NE(text.find(" deep-link: source=secondary-instance scene=login ticket=true dc=true\n"), std::string::npos);
    EXPECT_EQ(text.find("S3CR3T"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    mz::reset_native_log_for_test();
}

} // namespace
