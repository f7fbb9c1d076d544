// Every file-writing road, killed (SIGKILL) at each step of its write in turn: a child process runs the
// write and the file layer's step hook ends it at step N. After each kill a fresh start must find the old
// whole file or the new whole file, and the next run must complete the write and leave no temporary file.
// Prints the kill points survived per road.
#include "capture_coordinator/coordinator_internal.hpp"
#include "capture_coordinator/stored_choice.hpp"
#include "diagnostics/diagnostics.hpp"
#include "lib/frontend_log.hpp"
#include "lib/native_log.hpp"
#include "platform/fs/write_step.hpp"
#include "raw_input/raw_input.hpp"
#include "raw_input/snapshot_file.hpp"
#include "records/storage_records.hpp"
#include "runtime/spawn_pair.hpp"
#include "storage/migration.hpp"
#include "storage/migration_record.hpp"
#include "storage/pointer.hpp"
#include "replay/mp4_writer.hpp"
#include "replay/receipt_capture.hpp"
#include "window_capture/window_capture.hpp"

#include "fakes/capture_fake.hpp"
#include "fakes/fake_clock.hpp"
#include "fakes/processes_fake.hpp"
#include "fakes/raw_input_fake.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/user_tree.hpp"
#include "replay/replay_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using mz::platform::WriteStep;

// ---- the child and its step hook ----

int g_kill_at = 0;
int g_steps = 0;
int g_report = -1;

void count_step(WriteStep step)
{
    if (++g_steps != g_kill_at)
        return;
    const char* name = mz::platform::to_string(step);
    (void)!::write(g_report, name, std::strlen(name));
    ::raise(SIGKILL);
}

struct ChildRun {
    bool killed = false;
    std::string step; // where it was killed
    int steps = 0; // the steps of a run that was not killed
};

// Runs `work` in a child process; with `kill_at` > 0 the child is killed at that step of its writes.
ChildRun in_child(const std::function<void()>& work, int kill_at)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return {};
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        g_kill_at = kill_at;
        g_steps = 0;
        g_report = fds[1];
        mz::platform::set_write_step_hook_for_test(&count_step);
        try {
            work();
        } catch (...) {
            ::_exit(3);
        }
        mz::platform::set_write_step_hook_for_test(nullptr);
        std::string done = "steps " + std::to_string(g_steps);
        (void)!::write(fds[1], done.data(), done.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        said.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ChildRun run;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        run.killed = true;
        run.step = said;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && said.starts_with("steps ")) {
        run.steps = std::stoi(said.substr(6));
    } else {
        ADD_FAILURE() << "the child ended with status " << status << " (" << said << ")";
    }
    return run;
}

// Each kill point costs two runs of a write and its fsyncs; on a busy disk an fsync takes tens of
// milliseconds. The runs go to a memory file system when there is one with room (a killed process loses
// nothing of the page cache either way, so what is checked is the same).
bool use_memory_file_system()
{
    struct statfs fs_info {};
    if (::statfs("/dev/shm", &fs_info) != 0 || fs_info.f_type != TMPFS_MAGIC || ::access("/dev/shm", W_OK) != 0)
        return false;
    if (std::uint64_t(fs_info.f_bavail) * std::uint64_t(fs_info.f_bsize) < (1ull << 30))
        return false; // the migration wants its headroom
    return ::setenv("TMPDIR", "/dev/shm", 1) == 0;
}
const bool g_on_memory_file_system = use_memory_file_system();

// ---- small file helpers ----

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_text(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size()));
}

using Layout = std::map<std::string, std::string>;

// Every entry below `dir` that a writer leaves only while it is writing.
std::vector<std::string> leftovers(const fs::path& dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".tmp") != std::string::npos || name.find(".partial") != std::string::npos || name.ends_with(".mzmigration-tmp"))
            found.push_back(it->path().lexically_relative(dir).string());
    }
    return found;
}

// The user's own files, empty folders and links in the folder a road writes into, seeded per folder the
// road runs in; after a kill and at the end they are all as the user left them.
struct UserTreeBeside {
    fs::path folder; // below the road's folder
    std::vector<std::string> written; // name prefixes of the road's own files there
    std::shared_ptr<std::map<std::string, Layout>> seeded = std::make_shared<std::map<std::string, Layout>>();

    void seed(const fs::path& dir) const { (*seeded)[dir.string()] = mz::fakes::seed_user_tree(dir / folder, dir / "outside"); }
    void expect_intact(const fs::path& dir) const
    {
        Layout now = mz::fakes::layout_of(dir / folder);
        std::erase_if(now, [&](const auto& entry) {
            return std::ranges::any_of(written, [&](const std::string& prefix) { return entry.first.starts_with(prefix); });
        });
        EXPECT_EQ(now, seeded->at(dir.string())) << "the user's files beside the road's";
        EXPECT_EQ(mz::fakes::layout_of(dir / "outside"), mz::fakes::seeded_outside_layout());
    }
};

// Every line of a log is whole: the text is empty or ends with a line feed.
void expect_whole_lines(const fs::path& path)
{
    const std::string text = read_text(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends in a partial line";
}

// ---- the roads ----

struct Road {
    std::string name;
    std::function<void(const fs::path&)> prepare; // the old state (here)
    std::function<void(const fs::path&)> write; // the write (in the child that is killed)
    std::function<void(const fs::path&)> after_kill; // what a fresh start's reader finds
    std::function<void(const fs::path&)> later_run; // the next start and write (in a child)
    std::function<void(const fs::path&)> final_check; // after the later run: the new state, nothing left over
    std::vector<WriteStep> must_reach; // steps the write must pass through
};

const std::vector<WriteStep> kAtomicSteps = { WriteStep::Opened, WriteStep::Wrote, WriteStep::BeforeSync, WriteStep::Synced,
    WriteStep::BeforeRename, WriteStep::Renamed, WriteStep::BeforeDirSync, WriteStep::DirSynced };

// A road whose file is one small text replaced whole; `read` is the subsystem's reader (nullopt: unreadable).
Road whole_file_road(std::string name, fs::path file, std::string old_text, std::string new_text,
    std::function<void(const fs::path&)> write, std::function<std::optional<std::string>(const fs::path&)> read)
{
    Road road;
    road.name = std::move(name);
    road.prepare = [=](const fs::path& dir) { put_text(dir / file, old_text); };
    road.write = write;
    road.after_kill = [=](const fs::path& dir) {
        auto found = read(dir);
        ASSERT_TRUE(found) << "the reader trips on " << file;
        EXPECT_TRUE(*found == read_text(dir / file) && (*found == old_text || *found == new_text))
            << "neither the old nor the new file: " << *found;
    };
    road.later_run = write;
    road.final_check = [=](const fs::path& dir) {
        auto found = read(dir);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, new_text);
        EXPECT_EQ(leftovers(dir), std::vector<std::string> {});
    };
    road.must_reach = kAtomicSteps;
    return road;
}

std::optional<std::string> text_if_present(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    return read_text(path);
}

Road storage_pointer_road()
{
    auto json = [](const char* root) {
        return mz::storage::storage_pointer_json({ 1, std::string(root), "2026-01-01T00:00:00Z" });
    };
    return whole_file_road(
        "storage_pointer", "storage-location.json", json("/old/root"), json("/new/root"),
        [](const fs::path& dir) {
            mz::fakes::FakeClock clock;
            clock.set_utc_ms(1'767'225'600'000); // 2026-01-01T00:00:00Z
            mz::storage::StorageIo io;
            io.clock = &clock;
            (void)mz::storage::write_storage_pointer(dir, std::string("/new/root"), io);
        },
        [json](const fs::path& dir) -> std::optional<std::string> {
            auto pointer = mz::storage::read_storage_pointer(dir);
            if (!pointer || !*pointer || !(*pointer)->custom_root)
                return std::nullopt;
            return json((*pointer)->custom_root->c_str());
        });
}

mz::records::StorageMigrationState migration_record(const char* phase, std::vector<std::string> pending)
{
    mz::records::StorageMigrationState record;
    record.source_root = "/old/root";
    record.target_root = "/new/root";
    record.phase = phase;
    record.pending_entries = std::move(pending);
    record.total_bytes = 300;
    record.updated_at = "2026-01-01T00:00:00Z";
    return record;
}

Road migration_state_road()
{
    const auto old_record = migration_record("running", { "raw-input", "runs" });
    auto new_record = migration_record("running", { "runs" });
    new_record.moved_entries = { "raw-input" };
    new_record.copied_bytes = 100;
    return whole_file_road(
        "migration_state", "storage-migration.json", mz::records::to_pretty_json(old_record), mz::records::to_pretty_json(new_record),
        [new_record](const fs::path& dir) { (void)mz::storage::write_migration_state(dir, new_record); },
        [](const fs::path& dir) -> std::optional<std::string> {
            auto record = mz::storage::read_migration_state(dir);
            if (!record)
                return std::nullopt;
            return mz::records::to_pretty_json(*record);
        });
}

Road capture_enabled_road()
{
    return whole_file_road(
        "capture_enabled", "capture-enabled.json", "{\"enabled\":false}", "{\"enabled\":true}",
        [](const fs::path& dir) { mz::capture_coordinator::persist_capture_enabled(dir, true); },
        [](const fs::path& dir) -> std::optional<std::string> {
            auto text = text_if_present(dir / "capture-enabled.json");
            if (!text)
                return std::nullopt;
            auto enabled = mz::capture_coordinator::read_stored_capture_enabled(*text);
            if (!enabled)
                return std::nullopt;
            return *enabled ? "{\"enabled\":true}" : "{\"enabled\":false}";
        });
}

Road desktop_runtime_road()
{
    const auto old_text = mz::runtime::desktop_runtime_config_text("http://127.0.0.1:41001", std::string(64, 'a'));
    const auto new_text = mz::runtime::desktop_runtime_config_text("http://127.0.0.1:41002", std::string(64, 'b'));
    auto road = whole_file_road(
        "desktop_runtime_json", "desktop-runtime.json", old_text, new_text,
        [](const fs::path& dir) {
            (void)mz::runtime::write_desktop_runtime_config(dir, "http://127.0.0.1:41002", std::string(64, 'b'));
        },
        [](const fs::path& dir) -> std::optional<std::string> {
            auto text = text_if_present(dir / "desktop-runtime.json");
            auto json = nlohmann::json::parse(text.value_or(""), nullptr, false);
            if (!text || json.is_discarded() || !json.contains("python_base_url") || !json.contains("python_token"))
                return std::nullopt;
            return mz::runtime::desktop_runtime_config_text(json["python_base_url"], json["python_token"]);
        });
    auto final_check = road.final_check;
    road.final_check = [final_check](const fs::path& dir) {
        final_check(dir);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "desktop-runtime.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the token stays owner-only";
    };
    return road;
}

// The diagnostics export over a small data root of fakes; the report is the same on every run.
struct DiagnosticsWorld {
    mz::fakes::FakeClock clock;
    mz::fakes::FakeCapturePlatform platform;
    mz::fakes::FakeRawInputBackend backend;
    mz::fakes::FakeProcessLister processes;
    mz::raw_input::RawInputStateRef raw_input;
    mz::Guarded<mz::window_capture::WindowCaptureState> window_capture;

    class Host final : public mz::diagnostics::HostFacts {
    public:
        std::vector<std::string> gpu_names() override { return { "i915 (renderD128)" }; }
        std::optional<std::string> host_version() override { return "Linux 6.1.0-test-amd64"; }
        std::optional<std::string> processor_identifier() override { return "Test CPU @ 3.00GHz"; }
        std::optional<std::string> processor_count() override { return "4"; }
        std::optional<std::int64_t> utc_offset_ms() override { return 0; }
    } host;

    explicit DiagnosticsWorld(const fs::path& data_root)
        : window_capture(make_window_capture())
    {
        clock.set_utc_ms(1'767'225'600'000);
        mz::raw_input::RawInputEnvironment env;
        env.clock = &clock;
        env.backend = &backend;
        env.processes = &processes;
        raw_input = mz::raw_input::new_raw_input_state(data_root / "raw-input" / "buffer.bin", env);
    }

    mz::window_capture::WindowCaptureState make_window_capture()
    {
        mz::window_capture::CaptureServices services;
        services.platform = &platform;
        services.clock = &clock;
        services.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        return *mz::window_capture::new_window_capture_state(32, services);
    }

    void export_to(const fs::path& data_root, const fs::path& target)
    {
        mz::diagnostics::DiagnosticsSources sources;
        sources.coordinator_status = [] { return mz::records::CaptureCoordinatorStatus {}; };
        sources.data_root = data_root;
        sources.window_capture = &window_capture;
        sources.raw_input = raw_input.get();
        sources.status_events = [] { return std::vector<mz::records::CaptureStatusEvent> {}; };
        (void)mz::diagnostics::desktop_export_capture_diagnostics(target.string(), { "1.0.0", &host, &clock, nullptr }, sources);
    }
};

// A road whose new file is only known from an unkilled run: `reference` holds it once learned.
struct Learned {
    std::shared_ptr<std::string> text = std::make_shared<std::string>();
};

Road diagnostics_export_road()
{
    Learned reference;
    const std::string old_text = "{\n  \"schema\": \"an earlier export\"\n}";
    // One data root for every run (its path is part of the report); the export goes beside each run's.
    auto root = std::make_shared<mz::fakes::TempDir>();
    put_text(root->path() / "logs" / "native.log", "1767225600000 started\n");
    auto write = [root](const fs::path& dir) {
        DiagnosticsWorld(root->path()).export_to(root->path(), dir / "out" / "report.json");
    };
    Road road;
    road.name = "diagnostics_export";
    road.prepare = [=](const fs::path& dir) { put_text(dir / "out" / "report.json", old_text); };
    road.write = write;
    road.after_kill = [=](const fs::path& dir) {
        const std::string found = read_text(dir / "out" / "report.json");
        ASSERT_FALSE(reference.text->empty());
        EXPECT_TRUE(found == old_text || found == *reference.text) << "neither the old nor the new report";
        EXPECT_FALSE(nlohmann::json::parse(found, nullptr, false).is_discarded());
    };
    road.later_run = write;
    road.final_check = [=](const fs::path& dir) {
        if (reference.text->empty())
            *reference.text = read_text(dir / "out" / "report.json");
        EXPECT_EQ(read_text(dir / "out" / "report.json"), *reference.text);
        EXPECT_NE(reference.text->find("capture_diagnostics"), std::string::npos);
        EXPECT_EQ(leftovers(dir), std::vector<std::string> {});
    };
    road.must_reach = kAtomicSteps;
    return road;
}

// Three samples of a synthetic stream, as the MP4 writer tests use.
mz::window_capture::ReplayExportInput clip_input()
{
    using namespace mz::replay_fixture;
    mz::window_capture::ReplaySnapshot snap;
    const std::size_t sizes[] = { 9000, 12000, 500 };
    for (std::size_t i = 0; i < 3; ++i) {
        Bytes unit = annex_b_unit(i == 0 ? 0x65 : 0x41, sizes[i]);
        snap.total_bytes += unit.size();
        snap.packets.push_back({ mz::window_capture::SharedBytes::copy_of(unit), std::int64_t(i) * 166'666, 166'666, i == 0 });
    }
    snap.requested_start_100ns = 0;
    snap.requested_end_100ns = 499'998;
    snap.end_offset_100ns = 499'998;
    return make_input(std::move(snap), synthetic_sequence_header(), 1920, 1080);
}

Road clip_road()
{
    Learned reference;
    const UserTreeBeside user { "runs/7", { "video-r1.mp4", ".video-r1.mp4.partial-" } };
    auto write = [](const fs::path& dir) {
        (void)mz::window_capture::export_replay_mp4(clip_input(), dir / "runs" / "7" / "video-r1.mp4");
    };
    Road road;
    road.name = "clip";
    road.prepare = [=](const fs::path& dir) { user.seed(dir); };
    road.write = write;
    road.after_kill = [=](const fs::path& dir) {
        auto clip = text_if_present(dir / "runs" / "7" / "video-r1.mp4");
        if (clip) {
            EXPECT_TRUE(*clip == *reference.text) << "a clip under its final name is not the whole clip";
        }
        user.expect_intact(dir);
    };
    road.later_run = write;
    road.final_check = [=](const fs::path& dir) {
        if (reference.text->empty())
            *reference.text = read_text(dir / "runs" / "7" / "video-r1.mp4");
        EXPECT_TRUE(read_text(dir / "runs" / "7" / "video-r1.mp4") == *reference.text);
        EXPECT_GT(reference.text->size(), 20'000u);
        EXPECT_EQ(leftovers(dir), std::vector<std::string> {});
        user.expect_intact(dir);
    };
    road.must_reach = kAtomicSteps;
    return road;
}

// The receipt driven as the clip's writer drives it (prepared, then published once the clip is in place),
// into a run folder holding the user's own files, empty folders and links.
Road receipt_road()
{
    const mz::window_capture::CaptureExportRequest request { "r1", "0a1b2c3d", 7, 1'767'225'600'000, 1'767'225'630'000 };
    mz::window_capture::ReplayExportOutcome outcome;
    outcome.file = mz::records::FileFingerprint { 21'564, std::string(64, 'c') };
    const std::string expected = mz::records::to_compact_json(*mz::window_capture::build_capture_receipt(request, outcome, {}));
    const UserTreeBeside user { "run", { "video-r1.receipt.json", ".video-r1.receipt.json.partial" } };
    Road road;
    road.name = "receipt";
    road.prepare = [=](const fs::path& dir) { user.seed(dir); };
    road.write = [=](const fs::path& dir) {
        mz::window_capture::ReceiptCompanion receipt(request, dir / "run" / "video-r1.mp4", dir / "run" / "video-r1.receipt.json");
        if (receipt.prepare(outcome))
            (void)receipt.publish();
    };
    road.after_kill = [=](const fs::path& dir) {
        auto read = mz::window_capture::read_capture_receipt(dir / "run" / "video-r1.receipt.json");
        if (read)
            EXPECT_EQ(mz::records::to_compact_json(*read), expected);
        else
            EXPECT_EQ(read.error().rfind("capture receipt read failed: open: No such file", 0), 0u) << read.error();
        user.expect_intact(dir);
    };
    road.later_run = road.write;
    road.final_check = [=](const fs::path& dir) {
        auto read = mz::window_capture::read_capture_receipt(dir / "run" / "video-r1.receipt.json");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(mz::records::to_compact_json(*read), expected);
        EXPECT_EQ(leftovers(dir), std::vector<std::string> {});
        user.expect_intact(dir);
    };
    road.must_reach = kAtomicSteps;
    return road;
}

// The clip written with its receipt, as an export request writes them, into a run folder holding the
// user's own files, empty folders and links. After a kill, a receipt found is whole and names the clip's
// bytes on disk. The next request keeps a clip that has its receipt; one left without it is taken back
// and exported again, as the request handler does.
Road clip_with_receipt_road()
{
    const mz::window_capture::CaptureExportRequest request { "r1", "0a1b2c3d", 7, 1'767'225'600'000, 1'767'225'630'000 };
    const UserTreeBeside user { "runs/7",
        { "video-r1.mp4", ".video-r1.mp4.partial-", "video-r1.receipt.json", ".video-r1.receipt.json.partial" } };
    auto clip = [](const fs::path& dir) { return dir / "runs" / "7" / "video-r1.mp4"; };
    auto receipt = [](const fs::path& dir) { return dir / "runs" / "7" / "video-r1.receipt.json"; };
    auto write = [=](const fs::path& dir) {
        mz::window_capture::ReceiptCompanion companion(request, clip(dir), receipt(dir));
        (void)mz::window_capture::export_replay_mp4(clip_input(), clip(dir), mz::platform::system_file_ops(), &companion);
    };
    auto expect_receipt_names_the_clip = [=](const fs::path& dir) {
        auto read = mz::window_capture::read_capture_receipt(receipt(dir));
        ASSERT_TRUE(read) << read.error();
        auto on_disk = mz::window_capture::file_fingerprint(clip(dir));
        ASSERT_TRUE(on_disk) << "the receipt names a clip that is not there: " << on_disk.error();
        EXPECT_EQ(read->file.size, on_disk->size);
        EXPECT_EQ(read->file.digest, on_disk->digest);
        EXPECT_EQ(read->request_id, request.request_id);
    };
    Road road;
    road.name = "clip_with_receipt";
    road.prepare = [=](const fs::path& dir) { user.seed(dir); };
    road.write = write;
    road.after_kill = [=](const fs::path& dir) {
        if (fs::exists(receipt(dir)))
            expect_receipt_names_the_clip(dir);
        user.expect_intact(dir);
    };
    road.later_run = [=](const fs::path& dir) {
        if (fs::exists(receipt(dir)))
            return;
        std::error_code ignored;
        fs::remove(clip(dir), ignored);
        write(dir);
    };
    road.final_check = [=](const fs::path& dir) {
        expect_receipt_names_the_clip(dir);
        EXPECT_GT(fs::file_size(clip(dir)), 20'000u);
        EXPECT_EQ(leftovers(dir), std::vector<std::string> {});
        user.expect_intact(dir);
    };
    road.must_reach = kAtomicSteps;
    return road;
}

std::vector<mz::raw_input::RawPoint> points_from(std::int64_t t, int count)
{
    std::vector<mz::raw_input::RawPoint> points;
    for (int i = 0; i < count; ++i)
        points.push_back({ t + i, i + 1, -i, std::uint32_t(i % 2) });
    return points;
}

Road raw_snapshot_road()
{
    const auto old_points = points_from(1'767'225'600'000, 400);
    const auto new_points = *mz::raw_input::normalize_raw_points(points_from(1'767'225'600'000, 900));
    auto write = [new_points](const fs::path& dir) {
        mz::fakes::FakeClock clock;
        clock.set_utc_ms(1'767'225'601'000);
        mz::raw_input::RawInputTelemetry telemetry(clock);
        std::deque<mz::raw_input::RawPoint> ring(new_points.begin(), new_points.end());
        (void)mz::raw_input::write_raw_snapshot(dir / "raw-input" / "buffer.bin", ring, telemetry);
    };
    Road road;
    road.name = "raw_snapshot";
    road.prepare = [old_points](const fs::path& dir) {
        auto bytes = mz::raw_input::encode_raw_snapshot(old_points);
        put_text(dir / "raw-input" / "buffer.bin", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    road.write = write;
    road.after_kill = [=](const fs::path& dir) {
        auto read = mz::raw_input::read_raw_snapshot_file(dir / "raw-input" / "buffer.bin");
        ASSERT_TRUE(read) << "the snapshot would be set aside: " << read.error().message;
        EXPECT_TRUE(read->points == old_points || read->points == new_points) << read->points.size() << " points";
    };
    road.later_run = write;
    road.final_check = [=](const fs::path& dir) {
        auto read = mz::raw_input::read_raw_snapshot_file(dir / "raw-input" / "buffer.bin");
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_TRUE(read->points == new_points);
        EXPECT_EQ(leftovers(dir), std::vector<std::string> {});
    };
    road.must_reach = kAtomicSteps;
    return road;
}

// The log roads: the file is over its rotation size, so the next line rotates it first.
Road log_rotation_road(std::string name, std::string file, std::size_t rotate_above,
    std::function<void(const fs::path&, const char*)> append, std::vector<WriteStep> must_reach)
{
    std::string old_log;
    for (int i = 0; old_log.size() <= rotate_above; ++i)
        old_log += "1767225600000 line " + std::to_string(i) + " of the full log, padded to a usual length\n";
    const std::string older = "1767225500000 a rotated line\n";
    Road road;
    road.name = std::move(name);
    road.prepare = [=](const fs::path& dir) {
        put_text(dir / "logs" / file, old_log);
        put_text(dir / "logs" / (file + ".1"), older);
    };
    road.write = [append](const fs::path& dir) { append(dir, "the new line"); };
    road.after_kill = [=](const fs::path& dir) {
        const std::string current = read_text(dir / "logs" / file);
        const std::string rotated = read_text(dir / "logs" / (file + ".1"));
        if (rotated == older) {
            EXPECT_EQ(current, old_log) << "not rotated yet, so nothing appended";
        } else {
            EXPECT_EQ(rotated, old_log) << "the rotated file is the whole old log";
            EXPECT_TRUE(current.empty() || current.ends_with("the new line\n")) << current;
            EXPECT_LT(current.size(), 100u);
        }
    };
    road.later_run = [append](const fs::path& dir) { append(dir, "a later line"); };
    road.final_check = [=](const fs::path& dir) {
        EXPECT_EQ(read_text(dir / "logs" / (file + ".1")), old_log);
        const std::string current = read_text(dir / "logs" / file);
        EXPECT_TRUE(current.ends_with("a later line\n")) << current;
        expect_whole_lines(dir / "logs" / file);
        EXPECT_EQ(leftovers(dir), std::vector<std::string> {});
    };
    road.must_reach = std::move(must_reach);
    return road;
}

Road frontend_log_road()
{
    return log_rotation_road("frontend_log_rotation", "frontend.log", 0x3FFFF,
        [](const fs::path& dir, const char* line) { (void)mz::append_frontend_log(dir, line); },
        { WriteStep::BeforeRename, WriteStep::Renamed, WriteStep::BeforeDirSync, WriteStep::DirSynced, WriteStep::Opened,
            WriteStep::Wrote });
}

Road native_log_road()
{
    return log_rotation_road("native_log_rotation", "native.log", 0x3FFFFF,
        [](const fs::path& dir, const char* line) {
            mz::init_native_log(dir / "logs");
            mz::append_native_log(line);
        },
        { WriteStep::BeforeRename, WriteStep::Renamed, WriteStep::Opened, WriteStep::Wrote });
}

// The migration from the default root to a custom root, as the change command leaves it: the pointer
// names the new root and the record is "planned". A start-up resumes it. The old root holds what a user
// leaves there: empty folders, links at every depth, their own files.
Layout seed_migration_tree(const fs::path& dir)
{
    return mz::fakes::seed_user_tree(dir / "default", dir / "outside");
}

// The real storage operations, except that a file-system sync only announces its steps: syncfs guards
// against power loss, which a killed process does not need, and on a busy disk each one takes tens of
// milliseconds, thousands of times over this road.
class QuickSyncStorageFs final : public mz::platform::StorageFs {
public:
    using Result = mz::platform::SysResult<>;
    mz::platform::StorageFs& real = mz::platform::system_storage_fs();

    mz::platform::SysResult<std::string> read_file(const fs::path& p) override { return real.read_file(p); }
    mz::platform::SysResult<mz::platform::FileInfo> stat(const fs::path& p, mz::platform::FollowLinks f) override
    {
        return real.stat(p, f);
    }
    mz::platform::SysResult<std::vector<mz::platform::DirEntry>> list_dir(const fs::path& p) override { return real.list_dir(p); }
    Result create_dirs(const fs::path& p) override { return real.create_dirs(p); }
    Result copy_file(const fs::path& a, const fs::path& b, mz::platform::Durability d) override
    {
        return real.copy_file(a, b, d);
    }
    Result set_mtime(const fs::path& p, std::int64_t ns) override { return real.set_mtime(p, ns); }
    Result replace(const fs::path& a, const fs::path& b) override { return real.replace(a, b); }
    Result sync_filesystem(const fs::path&) override
    {
        mz::platform::announce_write_step(WriteStep::BeforeDirSync);
        mz::platform::announce_write_step(WriteStep::DirSynced);
        return {};
    }
    Result remove_file(const fs::path& p) override { return real.remove_file(p); }
    Result copy_symlink(const fs::path& a, const fs::path& b) override { return real.copy_symlink(a, b); }
    Result remove_dir(const fs::path& p) override { return real.remove_dir(p); }
    mz::platform::SysResult<std::uint64_t> available_bytes(const fs::path& p) override { return real.available_bytes(p); }
};

constexpr std::string_view kCaptureOff = "{\"enabled\":false}";

// A start-up on the new root. The rest of setup reads the capture choice there as soon as the migration
// start-up returns, while the worker still moves the other entries: a choice not there yet would read
// as never made. The child ends with status 4 when it is missing.
void run_startup(const fs::path& dir)
{
    QuickSyncStorageFs quick;
    mz::storage::StorageIo io;
    io.fs = &quick;
    auto state = mz::storage::resolve_storage_location(dir / "default", io);
    auto worker = mz::storage::start_storage_migration(state);
    if (state->effective_root == dir / "custom" && read_text(dir / "custom" / "capture-enabled.json") != kCaptureOff)
        ::_exit(4);
    if (worker)
        worker->join();
}

Road migration_road()
{
    Road road;
    road.name = "migration_moves";
    // The layout the move carries, per folder the road runs in: the seeded tree, without the state files
    // and the logs.
    auto seeded = std::make_shared<std::map<std::string, Layout>>();
    auto expected = [seeded](const fs::path& dir) { return seeded->at(dir.string()); };
    road.prepare = [seeded](const fs::path& dir) {
        const fs::path source = dir / "default";
        (*seeded)[dir.string()] = seed_migration_tree(dir);
        // The user turned capture off.
        put_text(source / "capture-enabled.json", kCaptureOff);
        (*seeded)[dir.string()]["capture-enabled.json"] = kCaptureOff;
        put_text(source / "logs" / "native.log", "1767225600000 started\n");
        fs::create_directories(dir / "custom");
        (void)mz::storage::write_storage_pointer(source, (dir / "custom").string());
        auto record = migration_record("planned", {});
        record.source_root = source.string();
        record.target_root = (dir / "custom").string();
        (void)mz::storage::write_migration_state(source, record);
    };
    road.write = run_startup;
    road.after_kill = [expected](const fs::path& dir) {
        auto record = mz::storage::read_migration_state(dir / "default");
        ASSERT_TRUE(record) << "the migration record is unreadable";
        EXPECT_EQ(record->target_root, (dir / "custom").string());
        // Every file, folder and link is whole in the old root, the new root or both; a file under its final
        // name is never partial.
        const Layout old_root = mz::fakes::layout_of(dir / "default");
        const Layout new_root = mz::fakes::layout_of(dir / "custom");
        for (const auto& [path, content] : expected(dir)) {
            auto old_copy = old_root.find(path);
            auto new_copy = new_root.find(path);
            EXPECT_TRUE(old_copy != old_root.end() || new_copy != new_root.end()) << path << " is lost";
            if (old_copy != old_root.end()) {
                EXPECT_TRUE(old_copy->second == content) << path << " in the old root";
            }
            if (new_copy != new_root.end()) {
                EXPECT_TRUE(new_copy->second == content) << path << " in the new root";
            }
        }
    };
    road.later_run = run_startup;
    road.final_check = [expected](const fs::path& dir) {
        auto record = mz::storage::read_migration_state(dir / "default");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, "done") << record->error.value_or("");
        EXPECT_EQ(record->pending_entries, std::vector<std::string> {});
        Layout moved = mz::fakes::layout_of(dir / "custom");
        EXPECT_EQ(moved["logs/native.log"], "1767225600000 started\n");
        moved.erase("logs");
        moved.erase("logs/native.log");
        EXPECT_EQ(moved, expected(dir));
        Layout left = mz::fakes::layout_of(dir / "default");
        for (const auto& [path, content] : expected(dir))
            EXPECT_FALSE(left.contains(path)) << path << " stays in the old root";
        EXPECT_EQ(mz::fakes::layout_of(dir / "outside"), mz::fakes::seeded_outside_layout());
        EXPECT_EQ(leftovers(dir), std::vector<std::string> {});
    };
    road.must_reach = { WriteStep::Opened, WriteStep::Wrote, WriteStep::BeforeRename, WriteStep::Renamed,
        WriteStep::BeforeDirSync, WriteStep::DirSynced, WriteStep::BeforeRemove, WriteStep::Removed, WriteStep::Changed };
    return road;
}

std::vector<Road> all_roads()
{
    return { clip_road(), receipt_road(), clip_with_receipt_road(), raw_snapshot_road(), storage_pointer_road(),
        migration_state_road(), migration_road(), capture_enabled_road(), desktop_runtime_road(), diagnostics_export_road(),
        frontend_log_road(), native_log_road() };
}

int failed_parts()
{
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed();
    return failed;
}

void PrintTo(const Road& road, std::ostream* out)
{
    *out << road.name;
}

class CrashAtEveryStep : public ::testing::TestWithParam<Road> { };

TEST_P(CrashAtEveryStep, AFreshStartFindsTheOldOrTheNewWholeFile)
{
    const Road& road = GetParam();

    // The unkilled write: how many steps it takes, and the new state it leaves.
    mz::fakes::TempDir reference;
    road.prepare(reference.path());
    ChildRun full = in_child([&] { road.write(reference.path()); }, 0);
    ASSERT_FALSE(full.killed);
    ASSERT_GT(full.steps, 0) << "the write never reached the file layer";
    {
        SCOPED_TRACE("the write without a kill");
        in_child([&] { road.later_run(reference.path()); }, 0);
        road.final_check(reference.path());
    }

    std::map<std::string, int> kills;
    int survived = 0;
    for (int n = 1; n <= full.steps; ++n) {
        mz::fakes::TempDir dir;
        road.prepare(dir.path());
        ChildRun run = in_child([&] { road.write(dir.path()); }, n);
        ASSERT_TRUE(run.killed) << "step " << n << " of " << full.steps << " was never reached";
        SCOPED_TRACE("killed " + run.step + " (step " + std::to_string(n) + " of " + std::to_string(full.steps) + ")");
        const int before = failed_parts();
        road.after_kill(dir.path());
        ChildRun later = in_child([&] { road.later_run(dir.path()); }, 0);
        EXPECT_FALSE(later.killed);
        road.final_check(dir.path());
        if (failed_parts() == before)
            ++survived;
        ++kills[run.step];
    }

    std::string kinds;
    for (const auto& [step, count] : kills)
        kinds += (kinds.empty() ? "" : ", ") + step + " x" + std::to_string(count);
    std::printf("[ crash    ] %s: %d of %d kill points survived (%s)\n", road.name.c_str(), survived, full.steps, kinds.c_str());
    EXPECT_EQ(survived, full.steps);
    for (WriteStep step : road.must_reach)
        EXPECT_TRUE(kills.contains(mz::platform::to_string(step))) << "never killed " << mz::platform::to_string(step);
}

INSTANTIATE_TEST_SUITE_P(Roads, CrashAtEveryStep, ::testing::ValuesIn(all_roads()),
    [](const ::testing::TestParamInfo<Road>& info) { return info.param.name; });

} // namespace
