/*
 * Exercises UpdateService through fake fetchers that stand in for the network: each hands the
 * service a scripted body through its sink, so a test controls what the feed check and the package
 * download receive. Commands go in through handle, and their answers come back on a callback,
 * which the helpers turn into a promise and wait on with a time bound. The tests cover the reasons
 * a feed is rejected, signature checking and the install of a downloaded release archive, the name
 * of the thread the work runs on, and the start-up removal of workspaces that a killed update left
 * behind.
 */
#include "shell/update_service.hpp"

#include "fakes/desktop_fake.hpp"
#include "fakes/hostile_json.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/update_install.hpp"
#include "test_signing_key.hpp"

#include <fstream>
#include <unistd.h>
#include <map>
#include <sstream>

#include <algorithm>
#include <future>
#include <thread>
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
    // Ignores the address and the limits, so the feed and any package download alike receive the
    // same body.
    std::expected<void, std::string> fetch_into(const std::string&, FetchLimits, const BodySink& sink, Progress) override
    {
        if (m_throws)
            throw std::runtime_error("socket exploded");
        // The sink's result is not looked at, and the whole body arrives as one piece.
        sink(m_body);
        return {};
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
        // The service gets a nonexistent install folder and an empty public key; these tests only
        // ask it for a check.
        UpdateService service(d, "1.0.0", "/nonexistent", { "https://feed.test/latest.json", "" },
            std::make_shared<ScriptedFetcher>(manifest, throws));
        // The callback may run on another thread, so the answer is passed through a promise and
        // the test waits on its future.
        service.handle("check", nullptr, [&](desktop::CallAnswer a) { answered.set_value(std::move(a)); });
        auto future = answered.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }
}

TEST(UpdateService, AMalformedFeedFailsTheCheckWithItsReason)
{
    // A well-formed platform entry, reused so that each case below is malformed in one place only.
    const std::string entry = R"("linux-x86_64":{"url":"https://dl.test/p.tar.gz","signature":"c2ln"})";
    struct Case {
        std::string manifest;
        bool throws;
        std::string answer;
    };
    // Each case gives the feed text, whether the fetch throws instead, and the JSON string
    // expected as the failed answer.
    const Case cases[] = {
        { R"({"version":"2.0.0","pub_date":20261201,"platforms":{)" + entry + "}}", false,
            R"("update manifest is malformed: pub_date is not a string")" },
        { R"({"version":"2.0.0","notes":["a"],"platforms":{)" + entry + "}}", false,
            R"("update manifest is malformed: notes is not a string")" },
        { R"({"version":"2.0.0","platforms":{"linux-x86_64":"https://dl.test/p"}})", false,
            R"("update manifest entry for linux-x86_64 is malformed")" },
        { R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":7,"signature":"c2ln"}}})", false,
            R"("update manifest entry for linux-x86_64 is malformed")" },
        { R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://dl.test/p","signature":false}}})", false,
            R"("update manifest entry for linux-x86_64 is malformed")" },
        { R"({"version":"2.0.0","platforms":[1]})", false, R"("update manifest has no package for linux-x86_64")" },
        { R"({"version":2})", false, R"("update manifest is malformed")" },
        { "", true, R"("the update check failed: socket exploded")" },
        // A malformed version is quoted only as far as a short prefix, cut on a character boundary.
        { R"({"version":"1.)" + std::string(37, '7') + "\xc3\xa9" + std::string(100000, '7') + "\"}", false,
            "\"update manifest names an invalid version: 1." + std::string(37, '7') + "…\"" },
        { R"({"version":"1.)" + std::string(38, '7') + "\"}", false,
            "\"update manifest names an invalid version: 1." + std::string(38, '7') + "\"" },
    };
    // In the version cases, the second names a 40-byte version, which is quoted whole; in the
    // first, é takes bytes 40 and 41, so the quote stops after the 39 bytes before it and ends
    // with an ellipsis, and none of the 100000 sevens after it are shown.
    for (const auto& c : cases) {
        auto answer = check(c.manifest, c.throws);
        EXPECT_FALSE(answer.ok) << c.manifest;
        EXPECT_EQ(answer.json, c.answer) << c.manifest;
    }
    // Giving pub_date as a string makes the same entry acceptable.
    auto offered = check(R"({"version":"2.0.0","pub_date":"2026-12-01","platforms":{)" + entry + "}}");
    EXPECT_TRUE(offered.ok);
    // The offer takes its date from pub_date and its current version from the constructor; the
    // body is empty because the feed carries no notes.
    EXPECT_EQ(offered.json, R"({"body":"","currentVersion":"1.0.0","date":"2026-12-01","version":"2.0.0"})");
}

TEST(UpdateService, ADeepOrIllFormedFeedFailsTheCheck)
{
    const std::string entry = R"("linux-x86_64":{"url":"https://dl.test/p.tar.gz","signature":"c2ln"})";
    // Each hostile value sits in the notes field of an otherwise valid feed, so the failure comes
    // from that value; values nested too deep get their own reason.
    for (const auto& hostile : fakes::hostile_json_values()) {
        auto answer = check(R"({"version":"2.0.0","notes":)" + hostile.value + R"(,"platforms":{)" + entry + "}}");
        EXPECT_FALSE(answer.ok) << hostile.name;
        EXPECT_EQ(answer.json, hostile.too_deep ? R"("update manifest is malformed: JSON nested deeper than 128 levels")" : R"("update manifest is malformed")")
            << hostile.name;
    }
}

// Answers each address with its body, in pieces as a server sends it, and counts what it delivered; an
// unknown address fails.
class FeedFetcher final : public UpdateFetcher {
public:
    // Bodies to serve, keyed by the exact address asked for.
    std::map<std::string, std::string> bodies;
    // Bytes per address that the sink accepted; a piece the sink refuses is not counted.
    std::map<std::string, std::size_t> delivered;
    std::expected<void, std::string> fetch_into(const std::string& url, FetchLimits, const BodySink& sink, Progress on_chunk) override
    {
        auto it = bodies.find(url);
        if (it == bodies.end())
            return std::unexpected("update download failed: HTTP response code said error");
        // The first progress call reports the whole size with nothing received yet; each later
        // call gives no new total and the size of one piece.
        if (on_chunk)
            on_chunk(it->second.size(), 0);
        // A 10000-byte body goes out as pieces of 4096, 4096 and 1808 bytes.
        for (std::size_t at = 0; at < it->second.size(); at += 4096) {
            auto piece = std::string_view(it->second).substr(at, 4096);
            if (on_chunk)
                on_chunk(std::nullopt, piece.size());
            // A sink that returns false ends the download with the save error.
            if (!sink(piece))
                return std::unexpected("update download failed: the download could not be saved");
            delivered[url] += piece.size();
        }
        return {};
    }
};

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Like check, but on the caller's service, so one service can answer several commands in turn; it
// waits up to 60 seconds.
desktop::CallAnswer ask(UpdateService& service, const std::string& command)
{
    std::promise<desktop::CallAnswer> answered;
    service.handle(command, nullptr, [&](desktop::CallAnswer a) { answered.set_value(std::move(a)); });
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
}

TEST(UpdateService, AVerifiedPackageIsInstalledAndATamperedOneReplacesNothing)
{
    fakes::TempDir work;
    // The installed folder holds the old program and a manifest with the release's header and
    // listing, so the folder counts as the program's own.
    auto install = work / "mirelo-zandit";
    const std::string listing = "mirelo-zandit-desktop install manifest 1\nmirelo-zandit-desktop\nruntime/\n";
    std::filesystem::create_directories(install / "runtime");
    std::ofstream(install / std::string(kExecutableName)) << "old";
    std::ofstream(install / "install-manifest.txt") << listing;
    // The release archive of another version's install tree.
    auto tree = work / "tree" / "mirelo-zandit-desktop-2.0.0";
    std::filesystem::create_directories(tree / "runtime");
    std::ofstream(tree / std::string(kExecutableName)) << "#!/bin/sh\necho 2.0.0\n";
    std::ofstream(tree / "install-manifest.txt") << listing;
    std::filesystem::permissions(tree / std::string(kExecutableName), std::filesystem::perms::owner_all);
    // The archive holds one enclosing folder named for the version, as a release does, because tar
    // starts from the folder above it.
    ASSERT_EQ(std::system(("tar -czf '" + (work / "r.tar.gz").string() + "' -C '" + tree.parent_path().string() + "' .").c_str()), 0);
    auto archive = read_all(work / "r.tar.gz");

    testing::TestKey key;
    // The feed's signature field holds the base64 of the whole minisign signature file, made over
    // the prehashed package.
    auto manifest = [&](const std::string& package) {
        return R"({"version":"2.0.0","pub_date":"2026-12-01","platforms":{"linux-x86_64":{"url":"https://dl.test/r.tar.gz","signature":")"
            + testing::b64(key.sign(package, true)) + R"("}}})";
    };
    struct Case {
        const char* name;
        std::string served; // what the download delivers
        bool ok;
        std::string answer;
        std::string program;
    };
    auto tampered = archive;
    // Flips the lowest bit of the middle byte, while the feed still signs the untampered archive.
    tampered[tampered.size() / 2] ^= 1;
    const Case cases[] = {
        { "tampered byte", tampered, false, R"("update signature does not verify")", "old" },
        { "installed by the system", archive, false, nlohmann::json(std::string(kInstalledBySystem)).dump(), "old" },
        { "holding the user's file", archive, false, nlohmann::json(std::string(kNotItsOwnFolder)).dump(), "old" },
        { "verified", archive, true, "null", "#!/bin/sh\necho 2.0.0\n" },
    };
    for (const auto& c : cases) {
        auto fetcher = std::make_shared<FeedFetcher>();
        // The feed always carries the signature of the good archive, whatever the case serves as
        // the package.
        fetcher->bodies["https://feed.test/latest.json"] = manifest(archive);
        fetcher->bodies["https://dl.test/r.tar.gz"] = c.served;
        fakes::FakeDesktop d;
        UpdateService service(d, "1.0.0", install,
            { "https://feed.test/latest.json", key.public_key_config(), "https://releases.test/" }, fetcher);
        ASSERT_TRUE(ask(service, "check").ok) << c.name;
        // As root the folder is given away; as anyone else its parent is made read-only.
        bool system_install = std::string_view(c.name) == "installed by the system";
        bool users_file = std::string_view(c.name) == "holding the user's file";
        if (system_install && ::chown(install.c_str(), 65534, 65534) != 0)
            std::filesystem::permissions(work.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        // A file the release does not list makes the folder no longer the program's alone.
        if (users_file)
            std::ofstream(install / "statement.pdf") << "the user's";
        auto answer = ask(service, "download_and_install");
        // Permissions and ownership are restored before any assertion, so the next case and the
        // removal of the temporary folder can still write there.
        std::filesystem::permissions(work.path(), std::filesystem::perms::owner_all);
        if (system_install)
            (void)::chown(install.c_str(), ::geteuid(), ::getegid());
        if (users_file) {
            EXPECT_EQ(read_all(install / "statement.pdf"), "the user's");
            std::filesystem::remove(install / "statement.pdf");
        }
        // Both refusals are decided before the download: no package byte reaches the sink, and the
        // desktop is asked to open the releases page from the configuration.
        bool refused = system_install || users_file;
        // A folder that will be refused is judged before the download.
        EXPECT_EQ(fetcher->delivered["https://dl.test/r.tar.gz"], refused ? 0 : c.served.size()) << c.name;
        // Whatever the outcome, no update workspace is left beside the install.
        for (const auto& entry : std::filesystem::directory_iterator(work.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".mirelo-zandit.update-")) << c.name;
        EXPECT_EQ(d.calls, refused ? std::vector<std::string> { "open:https://releases.test/" } : std::vector<std::string> {})
            << c.name;
        EXPECT_EQ(answer.ok, c.ok) << c.name;
        // A successful install answers with JSON null.
        EXPECT_EQ(answer.json, c.answer) << c.name;
        EXPECT_EQ(read_all(install / std::string(kExecutableName)), c.program) << c.name;
    }
}

// Holds every fetch until released, so the work's thread can be looked at.
class HeldFetcher final : public UpdateFetcher {
public:
    std::promise<void> release;
    // A shared future, so the fetch on the service's thread can wait on it while the test keeps
    // the promise.
    std::shared_future<void> released = release.get_future().share();
    std::expected<void, std::string> fetch_into(const std::string&, FetchLimits, const BodySink&, Progress) override
    {
        released.wait();
        // Once released, the fetch fails, and that failure becomes the check's answer.
        return std::unexpected("update download failed: held");
    }
};

std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    // Each directory under /proc/self/task is a thread of this process, and its comm file holds
    // that thread's name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

TEST(UpdateService, ItsWorkRunsOnAThreadNamedAsTheProgramsThreads)
{
    fakes::FakeDesktop d;
    auto fetcher = std::make_shared<HeldFetcher>();
    UpdateService service(d, "1.0.0", "/nonexistent", { "https://feed.test/latest.json", "" }, fetcher);
    std::promise<desktop::CallAnswer> answered;
    service.handle("check", nullptr, [&](desktop::CallAnswer a) { answered.set_value(std::move(a)); });
    // Linux keeps at most 15 characters of a thread name, so the expected name is cut the same
    // way.
    const std::string kernel_name = std::string(kUpdateThreadName).substr(0, 15);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Exactly one thread must bear the name: the one that the held check is running on.
    auto named = [&] { return std::ranges::count(thread_names(), kernel_name) == 1; };
    // The name may appear only after handle returns, so the test polls every 5 ms for up to 30
    // seconds.
    while (!named() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(named());
    // Released only after the name was seen, so the thread was still busy while the test looked
    // for it.
    fetcher->release.set_value();
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get().json, R"("update download failed: held")");
}

// At the start, the workspace a download killed midway left beside the install goes, off the caller's
// thread; the user's folders of like names, and the workspace of an update under way, stay.
TEST(UpdateService, AtTheStartAWorkspaceLeftByAnUnfinishedUpdateGoes)
{
    namespace fs = std::filesystem;
    fakes::TempDir work;
    auto install = work / "mirelo-zandit";
    fs::create_directories(install / "runtime");
    std::ofstream(install / std::string(kExecutableName)) << "old";
    std::ofstream(install / "install-manifest.txt") << "mirelo-zandit-desktop install manifest 1\nmirelo-zandit-desktop\nruntime/\n";
    // An update under way: prepare_update makes its workspace, which the start-up removal must
    // leave alone.
    auto under_way = prepare_update(install);
    ASSERT_TRUE(under_way) << under_way.error();
    std::ofstream(under_way->package()) << "arriving";

    auto left = work / ".mirelo-zandit.update-Ab12Cd";
    fs::create_directories(left / "unpacked" / "mirelo-zandit-desktop-2.0.0");
    // A 1 MiB partial package, as a download killed midway would leave.
    std::ofstream(left / "package.tar.gz") << std::string(1 << 20, 'p');
    auto empty_left = work / ".mirelo-zandit.update-Zz9876";
    fs::create_directories(empty_left);
    // The user's: a folder of that name holding a file of theirs, a link to their downloads, a longer name.
    auto users = work / ".mirelo-zandit.update-Us3rXx";
    fs::create_directories(users);
    std::ofstream(users / "package.tar.gz") << "the user's";
    std::ofstream(users / "mine.txt") << "mine";
    fs::create_directories(work / "downloads");
    std::ofstream(work / "downloads" / "package.tar.gz") << "the user's download";
    // A link with a workspace-like name that points at the user's downloads must be neither
    // removed nor followed.
    fs::create_directory_symlink(work / "downloads", work / ".mirelo-zandit.update-Link01");
    fs::create_directories(work / ".mirelo-zandit.update-notes-2024");

    fakes::FakeDesktop d;
    // Empty feed address and key; only the workspace removal is used here.
    UpdateService service(d, "1.0.0", install, { "", "" });
    // The removal runs off the caller's thread, so the test polls until the two left workspaces
    // disappear.
    service.remove_left_workspaces();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((fs::exists(left) || fs::exists(empty_left)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(empty_left));
    // The workspace of the update under way keeps its package.
    EXPECT_EQ(read_all(under_way->package()), "arriving");
    EXPECT_EQ(read_all(users / "package.tar.gz"), "the user's");
    EXPECT_EQ(read_all(users / "mine.txt"), "mine");
    EXPECT_TRUE(fs::is_symlink(work / ".mirelo-zandit.update-Link01"));
    EXPECT_EQ(read_all(work / "downloads" / "package.tar.gz"), "the user's download");
    EXPECT_TRUE(fs::is_directory(work / ".mirelo-zandit.update-notes-2024"));
}

} // namespace
} // namespace mz::shell
