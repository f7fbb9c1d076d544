#include "storage/migration_record.hpp"
#include "storage/pointer.hpp"
#include "storage/storage.hpp"
#include "storage_fixture.hpp"

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <sys/wait.h>

namespace mz::storage::testing {
namespace {

// A path given to the change command, the answer it must get, and what the row sets up first.
struct PathCase {
    std::string path;
    std::string answer;
    std::function<void()> arrange = [] { };
};

class CommandsTest : public StorageTest {
protected:
    SharedStorageLocationState resolve() { return resolve_storage_location(default_root(), io); }

    std::string set_error(StorageLocationState& state, std::optional<std::string> path)
    {
        auto result = desktop_set_storage_location(state, path);
        return result ? std::string("accepted") : storage_location_error_json(result.error());
    }

    // Every entry below `folder` and the folder itself: its kind or contents, and its modification time.
    static std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const fs::path& folder)
    {
        std::map<std::string, std::pair<std::string, std::int64_t>> out;
        auto add = [&](const fs::path& path) {
            struct stat info {};
            EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
            std::string what = S_ISLNK(info.st_mode) ? "-> " + fs::read_symlink(path).string()
                : S_ISDIR(info.st_mode)              ? std::string("/")
                                                     : read_text(path);
            out[path.lexically_relative(folder).string()] = { what, info.st_mtim.tv_sec * 1'000'000'000ll + info.st_mtim.tv_nsec };
        };
        add(folder);
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
            add(it->path());
        return out;
    }

    // The folder and everything below it (links themselves) dated long ago, so that any change to them
    // shows in their times.
    static void set_tree_mtime(const fs::path& folder)
    {
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
            set_mtime(it->path(), 1'000'000'000);
        set_mtime(folder, 1'000'000'000);
    }

    // Every path below the temporary folder, links not followed.
    std::set<std::string> paths() const
    {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(temp.path()); it != fs::recursive_directory_iterator(); ++it)
            out.insert(it->path().string());
        return out;
    }

    void write_record(std::string phase, std::string source, std::string target, std::vector<std::string> moved = {},
        std::optional<std::string> error = std::nullopt)
    {
        records::StorageMigrationState record { std::move(source), std::move(target), std::move(phase), std::move(moved), {}, {},
            0, 0, std::move(error), "t" };
        ASSERT_TRUE(write_migration_state(default_root(), record, io));
    }
};

TEST_F(CommandsTest, ChangeToACustomRootPlansTheMoveForTheNextLaunch)
{
    write_text(default_root() / "sessions" / "a.bin", "0123456789");
    auto state = resolve();
    auto custom = temp / "custom";
    auto status = desktop_set_storage_location(*state, custom.string());
    ASSERT_TRUE(status) << storage_location_error_json(status.error());
    EXPECT_EQ(status->effective_root, default_root().string());
    EXPECT_EQ(status->default_root, default_root().string());
    EXPECT_EQ(status->custom_root, custom.string());
    EXPECT_TRUE(status->restart_required);
    ASSERT_TRUE(status->migration);
    EXPECT_EQ(status->migration->phase, "planned");
    EXPECT_EQ(status->migration->source_root, default_root().string());
    EXPECT_EQ(status->migration->target_root, custom.string());
    EXPECT_EQ(read_migration_state(default_root(), io), status->migration);
    EXPECT_TRUE(fs::exists(default_root() / "sessions" / "a.bin")); // nothing moves now
    EXPECT_TRUE(logged("storage-location: location set to " + custom.string() + " (effective after restart)"));

    EXPECT_EQ(storage_location_status_json(*status),
        R"({"effectiveRoot":")" + default_root().string() + R"(","defaultRoot":")" + default_root().string()
            + R"(","customRoot":")" + custom.string() + R"(","restartRequired":true,"migration":{"sourceRoot":")"
            + default_root().string() + R"(","targetRoot":")" + custom.string()
            + R"(","phase":"planned","movedEntries":[],"pendingEntries":[],"supersededFiles":[],"totalBytes":0,)"
              R"("copiedBytes":0,"error":null,"updatedAt":"2023-11-14T22:13:20Z"}})");

    // A second change before the restart replaces the plan and the pointer.
    auto second = temp / "second";
    ASSERT_TRUE(desktop_set_storage_location(*state, second.string()));
    EXPECT_EQ(read_migration_state(default_root(), io)->target_root, second.string());
    EXPECT_EQ((*read_storage_pointer(default_root(), io))->custom_root, second.string());

    // Back to the default root: the effective root already, so the move is done at once.
    for (std::optional<std::string> path : { std::optional<std::string> {}, std::optional<std::string> { " \t" } }) {
        auto back = desktop_set_storage_location(*state, path);
        ASSERT_TRUE(back);
        EXPECT_FALSE(back->custom_root);
        EXPECT_FALSE(back->restart_required);
        EXPECT_EQ(back->migration->phase, "done");
        EXPECT_EQ(read_text(default_root() / "storage-location.json").find("\"custom_root\": null") != std::string::npos, true);
    }
}

TEST_F(CommandsTest, NamingTheEffectiveCustomRootAgainIsDoneWithoutASpaceCheck)
{
    auto custom = temp / "custom";
    fs::create_directories(custom);
    ASSERT_TRUE(write_storage_pointer(default_root(), custom.string(), io));
    auto state = resolve();
    ASSERT_EQ(state->effective_root, custom);
    faulty_fs.set_available_bytes(0);
    auto status = desktop_set_storage_location(*state, custom.string() + "/");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->migration->phase, "done");
    EXPECT_FALSE(status->restart_required);
    EXPECT_EQ(status->effective_root, custom.string());
}

TEST_F(CommandsTest, RefusesEachInvalidTarget)
{
    write_text(temp / "a-file", "x");
    write_text(default_root() / "data.bin", std::string(1000, 'x'));
    auto custom = temp / "custom";
    fs::create_directories(custom);
    ASSERT_TRUE(write_storage_pointer(default_root(), custom.string(), io));
    auto state = resolve();
    write_text(custom / "big.bin", std::string(4096, 'x'));
    fs::create_directories(temp / "readonly");
    fs::create_directories(temp / "small");
    fs::create_directory_symlink(default_root(), temp / "via-link");

    PathCase cases[] = {
        { "relative/dir", R"({"code":"storage_location.not_absolute"})" },
        { (temp / "a-file").string(), R"({"code":"storage_location.not_a_directory"})" },
        { (temp / "a-file" / "x").string(), R"({"code":"storage_location.create_failed"})" },
        { (temp / "readonly").string(), R"({"code":"storage_location.not_writable"})",
            [&] { file_ops.fail_at(fakes::FileStep::Open, file_ops.count(fakes::FileStep::Open) + 1, EACCES); } },
        { (default_root() / "inside").string(), R"({"code":"storage_location.nested"})" },
        { (default_root() / "nested-test" / "deeper").string(), R"({"code":"storage_location.nested"})" },
        { (temp / "via-link" / "inner").string(), R"({"code":"storage_location.nested"})" }, // seen through the link
        { temp.path().string(), R"({"code":"storage_location.nested"})" },
        { (custom / "inside").string(), R"({"code":"storage_location.nested"})" }, // inside the current custom root
        { (temp / "small").string(), R"({"availableBytes":67112959,"code":"storage_location.insufficient_space","requiredBytes":4096})",
            [&] { faulty_fs.set_available_bytes(64ull * 1024 * 1024 + 4095); } },
        { (temp / "new" / "small").string(),
            R"({"availableBytes":67112959,"code":"storage_location.insufficient_space","requiredBytes":4096})",
            [&] { faulty_fs.set_available_bytes(64ull * 1024 * 1024 + 4095); } },
        // A folder holding anything of the user's: a move back from it would carry that along.
        { (temp / "users-file").string(), R"({"code":"storage_location.not_empty"})",
            [&] { write_text(temp / "users-file" / "thesis.txt", "mine"); } },
        { (temp / "users-empty-folder").string(), R"({"code":"storage_location.not_empty"})",
            [&] { fs::create_directories(temp / "users-empty-folder" / "photos"); } },
        { (temp / "users-link").string(), R"({"code":"storage_location.not_empty"})",
            [&] {
                fs::create_directories(temp / "users-link");
                fs::create_symlink("/nowhere", temp / "users-link" / "link");
            } },
        { (temp / "small").string(), "accepted", [&] { faulty_fs.set_available_bytes(64ull * 1024 * 1024 + 4096); } },
        // The top of a freshly made file system.
        { (temp / "drive-top").string(), "accepted", [&] { fs::create_directories(temp / "drive-top" / "lost+found"); } },
        // What the program leaves in a root it moved away from is no one else's.
        { (temp / "former-root").string(), "accepted",
            [&] {
                write_text(temp / "former-root" / "logs" / "native.log", "old");
                write_text(temp / "former-root" / "desktop-runtime.json", "{}");
            } },
    };
    for (auto& c : cases) {
        c.arrange();
        std::string before = read_text(default_root() / "storage-location.json");
        auto paths_before = paths();
        EXPECT_EQ(set_error(*state, c.path), c.answer) << c.path;
        if (c.answer != "accepted") {
            EXPECT_EQ(read_text(default_root() / "storage-location.json"), before);
            EXPECT_FALSE(fs::exists(default_root() / "storage-migration.json"));
            EXPECT_EQ(paths(), paths_before) << c.path; // a refused location leaves nothing
        }
    }
}

// A folder counts as one the program left only when what it holds has the names the program writes
// there; any other is refused without a byte written to it, so its contents and times stay as they were.
TEST_F(CommandsTest, AFolderIsTheProgramsLeftoverOnlyByTheNamesItHolds)
{
    auto state = resolve();
    const std::vector<std::string> program_logs = { "native.log", "native.log.1", "frontend.log", "frontend.log.1", "backend.log",
        "backend.log.1" };
    auto users = temp / "users-elsewhere";
    write_text(users / "native.log", "the user's, named as the program's");
    pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

    const std::string not_empty = R"({"code":"storage_location.not_empty"})";
    struct Case {
        std::string folder;
        std::string answer;
        std::function<void(const fs::path&)> arrange;
    } cases[] = {
        { "users-log", not_empty, [](const fs::path& f) { write_text(f / "logs" / "mine.txt", "mine"); } },
        // Refused for space, after the contents passed: still nothing written (the data root is empty yet).
        { "no-space", R"({"availableBytes":0,"code":"storage_location.insufficient_space","requiredBytes":0})",
            [&](const fs::path& f) {
                write_text(f / "logs" / "native.log", "old");
                faulty_fs.set_available_bytes(0);
            } },
        { "program-logs", "accepted",
            [&](const fs::path& f) {
                for (const auto& name : program_logs)
                    write_text(f / "logs" / name, "old");
                write_text(f / "desktop-runtime.json", "{}");
            } },
        { "mixed-logs", not_empty,
            [](const fs::path& f) {
                write_text(f / "logs" / "native.log", "old");
                write_text(f / "logs" / "mine.txt", "mine");
            } },
        { "empty-logs", "accepted", [](const fs::path& f) { fs::create_directories(f / "logs"); } },
        { "linked-logs", not_empty,
            [&](const fs::path& f) {
                fs::create_directories(f);
                fs::create_directory_symlink(users, f / "logs");
            } },
        { "logs-subfolder", not_empty, [](const fs::path& f) { write_text(f / "logs" / "2024" / "native.log", "old"); } },
        { "state-file-named-folder", not_empty,
            [](const fs::path& f) { write_text(f / "desktop-runtime.json" / "mine.txt", "mine"); } },
        // The probe file of a check that was killed is the program's too.
        { "killed-check", "accepted",
            [&](const fs::path& f) {
                write_text(f / "logs" / "native.log", "old");
                write_text(f / (".mirelo-zandit-write-probe-" + std::to_string(dead)), "probe");
            } },
    };
    for (auto& c : cases) {
        const auto folder = temp / c.folder;
        c.arrange(folder);
        set_tree_mtime(folder);
        const auto before = snapshot(folder);
        const auto users_before = snapshot(users);
        EXPECT_EQ(set_error(*state, folder.string()), c.answer) << c.folder;
        faulty_fs.set_available_bytes(std::nullopt);
        if (c.answer != "accepted")
            EXPECT_EQ(snapshot(folder), before) << c.folder;
        else
            EXPECT_FALSE(fs::exists(folder / (".mirelo-zandit-write-probe-" + std::to_string(dead)))) << c.folder;
        EXPECT_EQ(snapshot(users), users_before) << c.folder;
    }
}

// A chosen folder's path is exact, and the pointer's reader trims the path it holds: a folder whose path
// begins or ends with white space is refused for that, never taken for the folder of the trimmed name
// beside it, and nothing is written anywhere. Blanks alone still ask for the default root.
TEST_F(CommandsTest, AFolderWhosePathBeginsOrEndsWithWhiteSpaceIsRefusedForThat)
{
    write_text(default_root() / "data.bin", "the program's data");
    auto state = resolve();
    const auto sp = temp / "sp";
    const std::string edge = R"({"code":"storage_location.edge_whitespace"})";
    PathCase cases[] = {
        // The folder chosen, with the user's empty "sp" beside it, or "sp" holding the user's files.
        { sp.string() + " ", edge, [&] { fs::create_directories(temp / "sp "); } },
        { sp.string() + " ", edge,
            [&] {
                write_text(temp / "sp " / "mine.txt", "mine");
                write_text(sp / "thesis.txt", "chapter one");
            } },
        // Not there yet: neither folder is made.
        { (temp / "new ").string(), edge, [&] { fs::create_directories(temp / "new"); } },
        { "  " + sp.string(), edge },
        { sp.string() + "\t", edge },
        { sp.string() + "\u00a0", edge },
        { sp.string() + "\u3000", edge },
        // A path the pointer keeps that leads to such a folder: the finished move would write where it leads.
        { (temp / "sp " / "").string(), edge },
        { (temp / "to-sp").string(), edge, [&] { fs::create_directory_symlink(temp / "sp ", temp / "to-sp"); } },
    };
    for (auto& c : cases) {
        // Each row on its own: what a wrongly accepted row wrote goes.
        fs::remove(default_root() / "storage-location.json");
        fs::remove(default_root() / "storage-migration.json");
        c.arrange();
        fs::create_directories(sp);
        set_tree_mtime(sp);
        set_tree_mtime(default_root());
        const std::string pointer = read_text(default_root() / "storage-location.json");
        const auto temp_before = snapshot(temp.path());
        EXPECT_EQ(set_error(*state, c.path), c.answer) << c.path;
        EXPECT_EQ(snapshot(temp.path()), temp_before) << c.path; // "sp", the chosen folder, the data root, the pointer
        EXPECT_EQ(read_text(default_root() / "storage-location.json"), pointer) << c.path;
        EXPECT_FALSE(fs::exists(default_root() / "storage-migration.json")) << c.path;
    }

    // A name that only begins with a space, inside the path, is kept as it is, and the next start takes it.
    const auto inner = temp / " sp";
    ASSERT_EQ(set_error(*state, inner.string()), "accepted");
    EXPECT_EQ((*read_storage_pointer(default_root(), io))->custom_root, inner.string());
    EXPECT_EQ(resolve()->effective_root, inner);
    // Blanks alone ask for the default root.
    ASSERT_EQ(set_error(*state, " \t\u3000"), "accepted");
    EXPECT_EQ((*read_storage_pointer(default_root(), io))->custom_root, std::nullopt);
}

// A location is judged before anything is made for it: a refused path leaves the disk exactly as it was,
// no folder made on the way to it, no parent's time changed, the user's own files, empty folders and links
// untouched, wherever in the path the refusal lies (a trailing slash, missing parents, a link, dots).
TEST_F(CommandsTest, ARefusedPathMakesNothingOnTheWayToIt)
{
    write_text(default_root() / "data.bin", "the program's data");
    auto state = resolve();
    const auto base = temp / "base";
    // Each row on its own: what a row wrongly left goes, and the user's own things are as they were.
    auto fixture = [&] {
        fs::remove_all(base);
        for (const auto& entry : fs::directory_iterator(default_root()))
            if (entry.path().filename() != "data.bin")
                fs::remove_all(entry.path());
        write_text(base / "notes.txt", "the user's");
        fs::create_directories(base / "empty");
        fs::create_symlink("notes.txt", base / "to-notes");
        fs::create_directory_symlink(base / "empty", base / "to-empty");
        if (!fs::is_symlink(temp / "to-data"))
            fs::create_directory_symlink(default_root(), temp / "to-data");
    };
    const std::string b = base.string();
    const std::string edge = R"({"code":"storage_location.edge_whitespace"})";
    const std::string create_failed = R"({"code":"storage_location.create_failed"})";
    PathCase cases[] = {
        { b + "/newA/zz /", edge },
        { b + "/newA/newB/zz /", edge },
        { b + "/zz /", edge }, // the parent exists: its time stays
        { b + "/zz ///", edge },
        { b + "/newA/zz\t/", edge },
        { b + "/newA/zz\u3000/", edge },
        { b + "/empty/zz /", edge },
        { b + "/to-empty/newA/zz /", edge },
        { b + "/newA/../zz /", edge },
        { b + "/newA/zz /x/..", edge },
        { b + "/newA/zz /./", edge },
        { (temp / "to-data" / "newA" / "inner").string(), R"({"code":"storage_location.nested"})" },
        { b + "/newA/newB", R"({"availableBytes":1,"code":"storage_location.insufficient_space","requiredBytes":18})",
            [&] { faulty_fs.set_available_bytes(1); } },
        { b + "/newA/" + std::string(256, 'n'), create_failed },
        { b + "/notes.txt/newA", create_failed },
        { b + "/to-notes/newA/", create_failed },
        { b + "/notes.txt/", create_failed },
    };
    for (auto& c : cases) {
        fixture();
        c.arrange();
        set_tree_mtime(temp.path());
        const auto before = snapshot(temp.path());
        EXPECT_EQ(set_error(*state, c.path), c.answer) << c.path;
        faulty_fs.set_available_bytes(std::nullopt);
        EXPECT_EQ(snapshot(temp.path()), before) << c.path;
    }

    // A failure learnt only by trying (the probe, the record) takes away again just the folders made for
    // it, however the path was written.
    PathCase lates[] = {
        { b + "/newA/newB/", R"({"code":"storage_location.not_writable"})",
            [&] { file_ops.fail_at(fakes::FileStep::Open, file_ops.count(fakes::FileStep::Open) + 1, EACCES); } },
        { b + "/newA/../newC//", R"({"code":"storage_location.not_writable"})",
            [&] { file_ops.fail_at(fakes::FileStep::Open, file_ops.count(fakes::FileStep::Open) + 1, EACCES); } },
        { b + "/empty/newA/", R"({"code":"storage_location.write_failed"})",
            [&] {
                for (int n = 1; n <= 5; ++n)
                    file_ops.fail_at(fakes::FileStep::Rename, file_ops.count(fakes::FileStep::Rename) + n, EIO);
            } },
    };
    for (auto& c : lates) {
        fixture();
        c.arrange();
        const auto before = paths();
        EXPECT_EQ(set_error(*state, c.path), c.answer) << c.path;
        EXPECT_EQ(paths(), before) << c.path;
    }

    // Accepted, the folders are made and the move's target is the folder itself, not the text typed.
    fixture();
    auto accepted = desktop_set_storage_location(*state, b + "/to-empty/newA/newB/");
    ASSERT_TRUE(accepted) << storage_location_error_json(accepted.error());
    EXPECT_EQ(accepted->migration->target_root, b + "/empty/newA/newB");
    EXPECT_TRUE(fs::is_directory(base / "empty" / "newA" / "newB"));
    EXPECT_EQ((*read_storage_pointer(default_root(), io))->custom_root, b + "/to-empty/newA/newB/");
}

TEST_F(CommandsTest, AFailedFreeSpaceQueryPassesTheCheck)
{
    auto state = resolve();
    faulty_fs.fail(fakes::StorageOp::AvailableBytes, "", EIO);
    EXPECT_EQ(set_error(*state, (temp / "custom").string()), "accepted");
}

TEST_F(CommandsTest, RefusesWhileAMoveIsRunningOrUnfinished)
{
    auto state = resolve();
    const std::string d = default_root().string();
    const std::string target = (temp / "t").string();
    (void)state->migration.with_locked([&](auto& m) {
        m = records::StorageMigrationState { d, target, "running", {}, {}, {}, 0, 0, std::nullopt, "t" };
    });
    EXPECT_EQ(set_error(*state, target), R"({"code":"storage_location.migration_in_progress"})");
    (void)state->migration.with_locked([](auto& m) { m.reset(); });

    const std::string other = (temp / "other").string();
    struct Case {
        std::function<void()> record;
        bool accepted;
        std::string wanted;
    } cases[] = {
        { [&] { write_record("done", "/elsewhere", "/x"); }, true, target },
        { [&] { write_record("planned", d, "/x"); }, true, target },
        { [&] { write_record("planned", "/elsewhere", "/x"); }, false, target },
        { [&] { write_record("partial", d, "/x"); }, false, target },
        { [&] { write_record("running", d, "/x"); }, false, target },
        { [&] { write_record("paused", d, "/x"); }, false, target },
        // Moves given up before anything reached their target: the data is all here.
        { [&] { write_record("failed", d, "/x", {}, "target_unavailable: mkdir: denied"); }, true, target },
        { [&] { write_record("failed", d, "/x", {}, "insufficient_space: need 1 bytes + headroom, available 0 bytes"); }, true, target },
        { [&] { write_record("failed", d, "/x", {}, "copy: x"); }, true, target },
        { [&] { write_record("failed", d, "/x", {}, std::nullopt); }, true, target },
        { [&] { write_record("failed", d, "/x", { "moved" }, "target_unavailable: x"); }, false, target },
        // Where an unfinished move's data lies can always be chosen: its target, or its source when this
        // run is on the target; never another place, nor the root in use. It holds that data, and the
        // pointer names another root.
        { [&] {
             write_record("partial", d, target, { "moved" });
             write_text(fs::path(target) / "moved" / "clip.mp4", "moved data");
             ASSERT_TRUE(write_storage_pointer(default_root(), std::nullopt, io));
         },
            true, target },
        { [&] {
             write_record("failed", d, target, { "moved" }, "copy: x");
             ASSERT_TRUE(write_storage_pointer(default_root(), std::nullopt, io));
         },
            true, target },
        { [&] {
             write_record("failed", target, d, { "moved" }, "copy: x");
             ASSERT_TRUE(write_storage_pointer(default_root(), std::nullopt, io));
         },
            true, target },
        { [&] { write_record("failed", target, d, { "moved" }, "copy: x"); }, false, other },
        { [&] { write_record("failed", target, d, { "moved" }, "copy: x"); }, false, d },
        { [&] { write_text(default_root() / "storage-migration.json", "garbage"); }, true, (temp / "fresh").string() },
    };
    for (auto& c : cases) {
        c.record();
        std::string before = read_text(default_root() / "storage-migration.json");
        std::string answer = set_error(*state, c.wanted);
        EXPECT_EQ(answer, c.accepted ? "accepted" : R"({"code":"storage_location.migration_unfinished"})")
            << before << " to " << c.wanted;
    }
    EXPECT_FALSE(fs::exists(other)); // a refused location leaves nothing
}

// The root the pointer names holds the program's data even while a start fell back to the default root
// (the folder was unavailable then): choosing it again is no move into someone else's folder.
TEST_F(CommandsTest, TheRootThePointerNamesMayHoldData)
{
    auto custom = temp / "custom";
    ASSERT_TRUE(write_storage_pointer(default_root(), custom.string(), io));
    write_text(custom, "not a folder yet");
    auto state = resolve();
    ASSERT_EQ(state->effective_root, default_root());
    fs::remove(custom);
    write_text(custom / "runs" / "clip.mp4", "the program's");
    EXPECT_EQ(set_error(*state, custom.string()), "accepted");
    EXPECT_EQ(set_error(*state, (temp / "other").string()), "accepted");
    EXPECT_EQ(set_error(*state, custom.string()), R"({"code":"storage_location.not_empty"})"); // the pointer names another now
}

TEST_F(CommandsTest, WriteFailuresAreReportedWithoutTheSystemText)
{
    auto state = resolve();
    int renames = file_ops.count(fakes::FileStep::Rename);
    for (int n = 1; n <= 5; ++n)
        file_ops.fail_at(fakes::FileStep::Rename, renames + n, EIO);
    EXPECT_EQ(set_error(*state, (temp / "a").string()), R"({"code":"storage_location.write_failed"})");
    EXPECT_FALSE(fs::exists(default_root() / "storage-location.json"));

    // The record lands but the pointer does not.
    file_ops.fail_at(fakes::FileStep::Rename, file_ops.count(fakes::FileStep::Rename) + 2, EIO);
    EXPECT_EQ(set_error(*state, (temp / "b").string()), R"({"code":"storage_location.write_failed"})");
    EXPECT_EQ(read_migration_state(default_root(), io)->target_root, (temp / "b").string());
    EXPECT_FALSE(fs::exists(default_root() / "storage-location.json"));
}

TEST_F(CommandsTest, StatusPrefersThisRunsRecordAndSurvivesABrokenPointer)
{
    auto state = resolve();
    write_text(default_root() / "storage-location.json", "{broken");
    write_record("partial", "/old", default_root().string());
    auto status = desktop_storage_location_status(*state);
    EXPECT_FALSE(status.custom_root);
    EXPECT_FALSE(status.restart_required);
    EXPECT_EQ(status.migration->phase, "partial");

    (void)state->migration.with_locked([&](auto& m) {
        m = records::StorageMigrationState { "/old", "/new", "running", {}, {}, {}, 0, 0, std::nullopt, "t" };
    });
    EXPECT_EQ(desktop_storage_location_status(*state).migration->phase, "running");
    state->migration.poison_for_test();
    EXPECT_EQ(desktop_storage_location_status(*state).migration->phase, "partial");

    fs::remove(default_root() / "storage-migration.json");
    EXPECT_TRUE(storage_location_status_json(desktop_storage_location_status(*state)).ends_with(R"("migration":null})"));

    // An unreadable pointer never blocks a change: it is logged and overwritten.
    ASSERT_TRUE(desktop_set_storage_location(*state, (temp / "c").string()));
    EXPECT_TRUE(logged("storage-location: overwriting pointer (malformed)"));
}

} // namespace
} // namespace mz::storage::testing
