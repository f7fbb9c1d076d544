#include "shell/update_service.hpp"

#include "fakes/desktop_fake.hpp"

#include <future>
#include <gtest/gtest.h>

namespace mz::shell {
namespace {

// Answers every address with the scripted body, or throws when told to.
class ScriptedFetcher final : public UpdateFetcher {
public:
    explicit ScriptedFetcher(std::string body, bool throws = false)
        : m_body(std::move(body))
        , m_throws(throws)
    {
    }
    std::expected<std::string, std::string> fetch(const std::string&, std::function<void(std::optional<std::uint64_t>, std::uint64_t)>) override
    {
        if (m_throws)
            throw std::runtime_error("socket exploded");
        return m_body;
    }

private:
    std::string m_body;
    bool m_throws;
};

desktop::CallAnswer check(const std::string& manifest, bool throws = false)
{
    fakes::FakeDesktop d;
    std::promise<desktop::CallAnswer> answered;
    {
        UpdateService service(d, "1.0.0", "/nonexistent", { "https://feed.test/latest.json", "" }, std::make_shared<ScriptedFetcher>(manifest, throws));
        service.handle("check", nullptr, [&](desktop::CallAnswer a) { answered.set_value(std::move(a)); });
        auto future = answered.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }
}

TEST(UpdateService, AMalformedFeedFailsTheCheckWithItsReason)
{
    const std::string entry = R"("linux-x86_64":{"url":"https://dl.test/p.tar.gz","signature":"c2ln"})";
    struct Case {
        std::string manifest;
        bool throws;
        std::string answer;
    };
    const Case cases[] = {
        { R"({"version":"2.0.0","pub_date":20261201,"platforms":{)" + entry + "}}", false, R"("update manifest is malformed: pub_date is not a string")" },
        { R"({"version":"2.0.0","notes":["a"],"platforms":{)" + entry + "}}", false, R"("update manifest is malformed: notes is not a string")" },
        { R"({"version":"2.0.0","platforms":{"linux-x86_64":"https://dl.test/p"}})", false, R"("update manifest entry for linux-x86_64 is malformed")" },
        { R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":7,"signature":"c2ln"}}})", false, R"("update manifest entry for linux-x86_64 is malformed")" },
        { R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://dl.test/p","signature":false}}})", false, R"("update manifest entry for linux-x86_64 is malformed")" },
        { R"({"version":"2.0.0","platforms":[1]})", false, R"("update manifest has no package for linux-x86_64")" },
        { R"({"version":2})", false, R"("update manifest is malformed")" },
        { "", true, R"("the update check failed: socket exploded")" },
    };
    for (const auto& c : cases) {
        auto answer = check(c.manifest, c.throws);
        EXPECT_FALSE(answer.ok) << c.manifest;
        EXPECT_EQ(answer.json, c.answer) << c.manifest;
    }
    auto offered = check(R"({"version":"2.0.0","pub_date":"2026-12-01","platforms":{)" + entry + "}}");
    EXPECT_TRUE(offered.ok);
    EXPECT_EQ(offered.json, R"({"body":"","currentVersion":"1.0.0","date":"2026-12-01","version":"2.0.0"})");
}

} // namespace
} // namespace mz::shell
