// The user's capture opt-out across a move of the data root: the program runs on the new root while
// the worker is still carrying the old one over, and the UI's automatic switch-on must find the "off".
#include "capture_coordinator/coordinator_fixture.hpp"
#include "storage/migration.hpp"
#include "storage/migration_record.hpp"
#include "storage/storage.hpp"

#include "fakes/storage_faulty_fs.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

namespace mz::storage::testing {
namespace {

namespace fs = std::filesystem;
using capture_coordinator::testing::CoordinatorFixture;

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A coordinator on `data_root`, as the shell's setup creates one there; shut down on destruction.
struct CoordinatorOn {
    capture_coordinator::SharedCoordinator coordinator;
    CoordinatorOn(const fs::path& data_root, CoordinatorFixture& plumbing)
    {
        capture_coordinator::CoordinatorEnvironment env;
        env.clock = &plumbing.clock;
        env.processes = &plumbing.processes;
        env.windows = &plumbing.windows;
        env.tick_period = std::chrono::hours(24);
        env.bind_host = "127.0.0.1";
        coordinator = capture_coordinator::create_capture_coordinator(data_root, plumbing.raw, plumbing.capture, env);
    }
    ~CoordinatorOn() { capture_coordinator::shutdown_capture_coordinator(*coordinator); }
    // What the user sees after the shell's start-up and the UI's automatic switch-on.
    bool enabled_after_start_up()
    {
        capture_coordinator::restore_capture_enabled(coordinator);
        auto status = capture_coordinator::enable_capture_unless_turned_off(*coordinator);
        EXPECT_TRUE(status) << status.error();
        return status && status->enabled && capture_coordinator::capture_coordinator_status(*coordinator).enabled;
    }
};

TEST(CaptureChoiceAcrossAMove, TheUsersOffHoldsDuringAndAfterTheMoveAndAfterARestart)
{
    // The old run, on the default root: the user turns capture off; a large entry sorts before the
    // choice file.
    CoordinatorFixture old_run;
    const fs::path default_root = old_run.dir.path();
    ASSERT_TRUE(capture_coordinator::set_capture_enabled(*old_run.coordinator, true));
    ASSERT_TRUE(capture_coordinator::set_capture_enabled(*old_run.coordinator, false));
    ASSERT_EQ(read_text(default_root / "capture-enabled.json"), R"({"enabled":false})");
    fs::create_directories(default_root / "a-recordings");
    for (int i = 0; i < 8; ++i)
        std::ofstream(default_root / "a-recordings" / ("clip-" + std::to_string(i) + ".mp4"), std::ios::binary)
            << std::string(1 << 20, char('a' + i));

    fakes::TempDir elsewhere;
    const fs::path new_root = elsewhere.path() / "new-root";
    fakes::FaultyStorageFs faulty_fs(platform::system_storage_fs());
    StorageIo io;
    io.fs = &faulty_fs;
    ASSERT_TRUE(desktop_set_storage_location(*resolve_storage_location(default_root, io), new_root.string()));

    // The next launch: the worker is held inside the large entry while the program starts on the new root.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> inside;
    std::once_flag entered;
    faulty_fs.before(fakes::StorageOp::CopyFile, "/a-recordings/clip-3.mp4", [&, released] {
        std::call_once(entered, [&] { inside.set_value(); });
        released.wait();
    });
    auto state = resolve_storage_location(default_root, io);
    ASSERT_EQ(state->effective_root, new_root);
    auto worker = start_storage_migration(state);
    ASSERT_TRUE(worker);
    ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    {
        CoordinatorOn during(new_root, old_run);
        EXPECT_FALSE(during.enabled_after_start_up()) << "switched on while the move runs";
        EXPECT_EQ(read_text(new_root / "capture-enabled.json"), R"({"enabled":false})");
    }
    release.set_value();
    worker->join();
    faulty_fs.clear();

    auto record = read_migration_state(default_root, io);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, "done") << record->error.value_or("");
    EXPECT_EQ(read_text(new_root / "capture-enabled.json"), R"({"enabled":false})");
    EXPECT_FALSE(fs::exists(default_root / "capture-enabled.json"));
    EXPECT_EQ(read_text(new_root / "a-recordings" / "clip-7.mp4"), std::string(1 << 20, 'h'));

    // A restart after the move.
    auto restarted = resolve_storage_location(default_root, io);
    ASSERT_EQ(restarted->effective_root, new_root);
    EXPECT_FALSE(start_storage_migration(restarted));
    CoordinatorOn after(new_root, old_run);
    EXPECT_FALSE(after.enabled_after_start_up()) << "switched on after a restart";
    EXPECT_EQ(read_text(new_root / "capture-enabled.json"), R"({"enabled":false})");
}

} // namespace
} // namespace mz::storage::testing
