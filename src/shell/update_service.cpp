#include "shell/update_service.hpp"

#include "shell/update_install.hpp"

#include "app_config/build_settings.hpp"
#include "lib/named_thread.hpp"
#include "lib/native_log.hpp"
#include "lib/text.hpp"

namespace mz::shell {

struct UpdateService::Shared {
    desktop::Desktop* desktop;
    std::string version;
    std::filesystem::path install_dir;
    UpdateFeed feed;
    std::shared_ptr<UpdateFetcher> fetcher;
    std::atomic<bool> alive { true };
    std::mutex mutex;
    std::optional<UpdateOffer> offer; // guarded by mutex

    // Hands work back to the main thread while the service lives.
    void post(std::function<void()> task)
    {
        if (!alive.load())
            return;
        desktop->post([this_alive = &alive, task = std::move(task)] {
            if (this_alive->load())
                task();
        });
    }
};

UpdateFeed UpdateFeed::configured()
{
    return { std::string(app_config::build::kUpdaterEndpoint), std::string(app_config::build::kUpdaterPublicKey),
        std::string(app_config::build::kReleasePage) };
}

UpdateService::UpdateService(desktop::Desktop& desktop, std::string running_version, std::filesystem::path install_dir,
    UpdateFeed feed, std::shared_ptr<UpdateFetcher> fetcher)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->desktop = &desktop;
    m_shared->version = std::move(running_version);
    m_shared->install_dir = std::move(install_dir);
    m_shared->feed = std::move(feed);
    m_shared->fetcher = fetcher ? std::move(fetcher) : std::make_shared<CurlFetcher>(m_shared->feed.certificate_authorities);
}

UpdateService::~UpdateService()
{
    m_shared->alive.store(false);
}

namespace {

// Errors may quote what the feed sent (a version, a server's text): what reaches the page and the log
// is cut to a line's length.
constexpr std::size_t kErrorTextLimit = 300;

desktop::CallAnswer failure(std::string_view raw)
{
    return { false, nlohmann::json(bounded_prefix(raw, kErrorTextLimit)).dump() };
}

// Where the program cannot replace itself, the user is shown where releases are.
bool leaves_the_update_to_the_user(const std::string& error)
{
    return error == kInstalledBySystem || error == kNotItsOwnFolder;
}

// Runs `work` on its own thread and answers on the main thread. The feed and the package come from
// outside: whatever goes wrong becomes a logged failure answer, never an exception leaving the thread.
void answer_off_thread(std::shared_ptr<UpdateService::Shared> shared, const char* what, desktop::CallResponder reply,
    std::function<desktop::CallAnswer()> work)
{
    auto body = [shared, what, reply, work = std::move(work)] {
        desktop::CallAnswer answer;
        try {
            answer = work();
        } catch (const std::exception& e) {
            answer = failure(std::string("the update ") + what + " failed: " + e.what());
        } catch (...) {
            answer = failure(std::string("the update ") + what + " failed");
        }
        if (!answer.ok)
            append_native_log(std::string("[updater] ") + what + " failed: " + answer.json);
        shared->post([reply, answer] { reply(answer); });
    };
    // Detached: a check or download ends with its transfer's limits, or with the program.
    auto thread = spawn_named_thread(kUpdateThreadName, std::move(body));
    if (!thread) {
        append_native_log(std::string("[updater] ") + what + " failed: no thread: " + thread.error());
        return reply(failure("the update " + std::string(what) + " failed: " + thread.error()));
    }
    thread->detach();
}

} // namespace

void UpdateService::remove_left_workspaces()
{
    // Up to a whole package and its unpacking: never on the window's thread. Detached: it ends with the
    // removal, or with the program (what is left of the workspace is still plainly one next time).
    auto thread = spawn_named_thread(kUpdateThreadName, [install_dir = m_shared->install_dir] {
        try {
            for (const auto& folder : remove_left_update_workspaces(install_dir))
                append_native_log("[updater] removed " + folder.string() + ", left by an update that did not finish");
        } catch (const std::exception& e) {
            append_native_log(std::string("[updater] left update workspaces not removed: ") + e.what());
        }
    });
    if (thread)
        thread->detach();
    else
        append_native_log("[updater] left update workspaces not looked for: no thread: " + thread.error());
}

void UpdateService::handle(std::string command, const nlohmann::json&, desktop::CallResponder reply)
{
    auto shared = m_shared;
    if (command == "check") {
        answer_off_thread(shared, "check", std::move(reply), [shared] {
            desktop::CallAnswer answer;
            if (shared->feed.endpoint.empty()) {
                answer = failure("the update feed is not configured");
            } else if (auto manifest = shared->fetcher->fetch(shared->feed.endpoint, kManifestLimits, nullptr); !manifest) {
                answer = failure(manifest.error());
            } else if (auto offer = parse_update_manifest(*manifest, shared->version); !offer) {
                answer = failure(offer.error());
            } else if (!*offer) {
                answer = { true, "null" };
            } else {
                const auto& o = **offer;
                answer = { true,
                    nlohmann::json { { "version", o.version }, { "currentVersion", shared->version }, { "date", o.date },
                        { "body", o.notes } }
                        .dump() };
                std::lock_guard lock(shared->mutex);
                shared->offer = o;
            }
            return answer;
        });
        return;
    }
    if (command == "download" || command == "download_and_install" || command == "install") {
        std::optional<UpdateOffer> offer;
        {
            std::lock_guard lock(shared->mutex);
            offer = shared->offer;
        }
        if (!offer)
            return reply(failure("no update has been offered; check first"));
        answer_off_thread(shared, "download", std::move(reply), [shared, offer = *offer] {
            auto progress = [shared](std::optional<std::uint64_t> total, std::uint64_t chunk) {
                nlohmann::json event = chunk == 0
                    ? nlohmann::json { { "event", "Started" },
                          { "data", { { "contentLength", total ? nlohmann::json(*total) : nlohmann::json(nullptr) } } } }
                    : nlohmann::json { { "event", "Progress" }, { "data", { { "chunkLength", chunk } } } };
                shared->post([shared, text = event.dump()] { shared->desktop->emit("updater://download-progress", text); });
            };
            // The folder is judged before the download, and the package goes to a file beside it as it
            // arrives: a refused folder costs no byte, and memory stays flat whatever the package's size.
            auto workspace = prepare_update(shared->install_dir);
            if (!workspace) {
                if (leaves_the_update_to_the_user(workspace.error()) && !shared->feed.release_page.empty())
                    shared->post([shared] { (void)shared->desktop->open_url(shared->feed.release_page); });
                return failure(workspace.error());
            }
            std::optional<std::string> saved;
            {
                PackageWriter writer(*workspace);
                auto fetched = shared->fetcher->fetch_into(
                    offer.url, kPackageLimits, [&writer](std::string_view piece) { return writer.write(piece); }, progress);
                // A failed write says more than the transfer it ended.
                saved = writer.error() ? writer.error() : (!fetched ? std::optional(fetched.error()) : writer.finish());
            }
            if (saved)
                return failure(*saved);
            if (auto verified = verify_minisign_file(shared->feed.public_key, offer.signature, workspace->package()); !verified)
                return failure(verified.error());
            shared->post([shared] { shared->desktop->emit("updater://download-progress", R"({"event":"Finished"})"); });
            auto installed = install_update_package(*workspace, shared->install_dir);
            if (!installed && leaves_the_update_to_the_user(installed.error()) && !shared->feed.release_page.empty())
                shared->post([shared] { (void)shared->desktop->open_url(shared->feed.release_page); });
            desktop::CallAnswer answer = installed ? desktop::CallAnswer { true, "null" } : failure(installed.error());
            return answer;
        });
        return;
    }
    reply(failure("plugin:updater|" + command + " is not available on this platform"));
}

} // namespace mz::shell
