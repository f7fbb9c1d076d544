/*
 * Tests moving a user's data folder from one root to another across launches. A move is chosen
 * with desktop_set_storage_location. At the next launch resolve_storage_location reads the pointer
 * file, and start_storage_migration may start a worker thread that runs run_storage_migration:
 * copy each top-level entry, verify it, then remove the source. Progress lives in
 * storage-migration.json and the chosen root in storage-location.json, both under the default
 * root. faulty_fs injects errors, hooks before chosen operations, limits free space, and together
 * with fork simulates crashes. Results are checked through file-tree snapshots, the record, and
 * log lines.
 */
#include "fakes/user_tree.hpp"
#include "lib/native_log.hpp"
#include "storage/migration.hpp"
#include "storage/migration_record.hpp"
#include "storage/pointer.hpp"
#include "storage_fixture.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace mz::storage::testing {
namespace {

using Tree = std::map<std::string, std::string>;

// Every regular file below `root` with its content, links and special files left out.
Tree tree_of(const fs::path& root)
{
    Tree tree;
    if (!fs::exists(root))
        return tree;
    // symlink_status keeps a link to a regular file out of the map, and the iterator does not
    // descend into linked folders, so only real files are listed.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (fs::is_regular_file(fs::symlink_status(it->path())))
            tree[it->path().lexically_relative(root).string()] = read_text(it->path());
    }
    return tree;
}

using fakes::layout_of;
using fakes::seed_user_tree;

class MigrationTest : public StorageTest {
protected:
    // The data starts in the default root, which also holds the state files.
    fs::path source() const { return default_root(); }
    fs::path target() const { return temp / "target"; }

    // A freshly planned move from source() to target(): no entries yet and both byte counts zero.
    records::StorageMigrationState planned() const
    {
        return { source().string(), target().string(), "planned", {}, {}, {}, 0, 0, std::nullopt, "t" };
    }
    // Calls the mover directly, skipping the launch checks that start_storage_migration makes.
    records::StorageMigrationState run() { return run_storage_migration(default_root(), source(), target(), planned(), io); }

    // The launch after a change to `target()`: resolution, then the migration start-up, joined.
    SharedStorageLocationState relaunch()
    {
        auto state = resolve_storage_location(default_root(), io);
        // A thread is returned only when there is a move to run; joining it lets the test read the
        // worker's final record.
        if (auto thread = start_storage_migration(state))
            thread->join();
        return state;
    }

    // Runs the move in a child process that dies at the hook, as a crash would.
    void crash_at(fakes::StorageOp op, std::string suffix)
    {
        // _exit ends the child at once, without destructors or buffered writes, much as a kill
        // would; exit code 0 therefore means the hook was reached.
        faulty_fs.before(op, std::move(suffix), [] { ::_exit(0); });
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child inherits the hook through fork, so the crash happens inside this copy of
            // the move.
            run();
            ::_exit(1); // the hook was never reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the crash point was not reached";
        // Removes the hook in the parent, where it was set but never fired, so the follow-up run
        // is not cut short.
        faulty_fs.clear();
    }
};

TEST_F(MigrationTest, APlannedMoveRunsAtTheNextLaunchAndEndsDone)
{
    write_file(source() / "a.bin", "0123456789", 100);
    write_file(source() / "runs" / "1" / "clip.mp4", "01234567890123456789", 100);
    // These program-owned names are not moved and must stay in the source.
    for (const char* excluded : { ".runtime.lock", "coach-debug.log", "coach-error.log", "desktop-runtime.json" })
        write_text(source() / excluded, "stay");
    write_text(source() / "logs" / "native.log", "old native");
    write_text(source() / "logs" / "old.log.1", "old rotated");
    // Both roots have logs/native.log. The target's copy wins, old.log.1 is copied across, and the
    // source's logs stay where they are.
    write_text(target() / "logs" / "native.log", "new native");

    auto state = resolve_storage_location(default_root(), io);
    ASSERT_TRUE(desktop_set_storage_location(*state, target().string()));
    state = relaunch();
    ASSERT_EQ(state->effective_root, target());

    auto record = read_migration_state(default_root(), io);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, "done");
    EXPECT_EQ(record->moved_entries, (std::vector<std::string> { "a.bin", "runs" }));
    EXPECT_TRUE(record->pending_entries.empty());
    // 30 = 10 bytes of a.bin plus 20 bytes of clip.mp4.
    EXPECT_EQ(record->total_bytes, 30u);
    EXPECT_EQ(record->copied_bytes, 30u);
    EXPECT_FALSE(record->error);
    // The in-memory migration state holds the same record the worker wrote to disk.
    EXPECT_EQ(*state->migration.lock().value(), record); // the worker stored its final record

    auto pointer = read_storage_pointer(default_root(), io);
    EXPECT_EQ((*pointer)->custom_root, target().string());

    EXPECT_EQ(tree_of(target()),
        (Tree { { "a.bin", "0123456789" }, { "runs/1/clip.mp4", "01234567890123456789" }, { "logs/native.log", "new native" },
            { "logs/old.log.1", "old rotated" } }));
    EXPECT_EQ(tree_of(source()),
        (Tree { { ".runtime.lock", "stay" }, { "coach-debug.log", "stay" }, { "coach-error.log", "stay" },
            { "desktop-runtime.json", "stay" }, { "logs/native.log", "old native" }, { "logs/old.log.1", "old rotated" },
            { "storage-location.json", read_text(default_root() / "storage-location.json") },
            { "storage-migration.json", read_text(default_root() / "storage-migration.json") } }));
    EXPECT_FALSE(fs::exists(source() / "runs"));
    EXPECT_EQ(fs::last_write_time(target() / "a.bin"), fs::last_write_time(temp / "target" / "a.bin"));

    const std::string t = target().string();
    auto lines = log_lines();
    // The byte figure in each line is a running total: 10 after a.bin, then 30 once runs adds its
    // 20.
    std::vector<std::string> expected { "storage-migration: moved a.bin (10 bytes) to " + t,
        "storage-migration: moved runs (30 bytes) to " + t, "storage-migration: complete; " + source().string() + " -> " + t };
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected);

    // A later launch finds the move done and leaves everything alone.
    EXPECT_FALSE(start_storage_migration(resolve_storage_location(default_root(), io)));
}

TEST_F(MigrationTest, MovingBackToTheDefaultRootWritesANullPointer)
{
    // The data lives in a custom root and the user chose the default one again.
    write_file(target() / "a.bin", "abc", 100);
    auto record = run_storage_migration(default_root(), target(), default_root(),
        { target().string(), default_root().string(), "planned", {}, {}, {}, 0, 0, std::nullopt, "t" }, io);
    EXPECT_EQ(record.phase, "done");
    EXPECT_EQ(read_text(default_root() / "a.bin"), "abc");
    // The pointer file still exists, but with no custom root, so the next launch uses the default
    // root.
    EXPECT_FALSE((*read_storage_pointer(default_root(), io))->custom_root);
}

TEST_F(MigrationTest, AnEntryInUseIsLeftPendingAndMovedAtALaterLaunch)
{
    write_file(source() / "a.bin", "aa", 100);
    write_file(source() / "busy.bin", "bbbb", 100);
    write_file(source() / "c" / "d.bin", "cc", 100);
    // Copying busy.bin fails with ETXTBSY, which the mover treats as "in use" rather than as a
    // failure.
    faulty_fs.fail(fakes::StorageOp::CopyFile, "/busy.bin", ETXTBSY);
    auto state = resolve_storage_location(default_root(), io);
    ASSERT_TRUE(desktop_set_storage_location(*state, target().string()));
    std::string pointer_before = read_text(default_root() / "storage-location.json");

    state = relaunch();
    auto record = read_migration_state(default_root(), io);
    EXPECT_EQ(record->phase, "partial");
    EXPECT_EQ(record->moved_entries, (std::vector<std::string> { "a.bin", "c" }));
    EXPECT_EQ(record->pending_entries, (std::vector<std::string> { "busy.bin" }));
    EXPECT_EQ(record->error, "locked_entries: busy.bin");
    // 4 = a.bin (2) + c/d.bin (2); 8 also counts busy.bin's 4 bytes, which are still waiting.
    EXPECT_EQ(record->copied_bytes, 4u);
    EXPECT_EQ(record->total_bytes, 8u);
    // A partial move leaves the pointer file byte for byte as it was.
    EXPECT_EQ(read_text(default_root() / "storage-location.json"), pointer_before);
    EXPECT_EQ(read_text(source() / "busy.bin"), "bbbb");
    EXPECT_TRUE(logged("storage-migration: busy.bin is in use, left pending for next launch "
                       "(copy: open: Text file busy (os error 26))"));
    EXPECT_TRUE(logged("storage-migration: partial; 1 entries in use, resumes next launch (" + source().string() + " -> "
        + target().string() + ")"));

    // While the run before it was partial, the next launch takes the move up again.
    faulty_fs.clear();
    state = relaunch();
    record = read_migration_state(default_root(), io);
    EXPECT_EQ(record->phase, "done");
    // Names moved by the earlier run of the same move stay listed: a move given up brings them back.
    EXPECT_EQ(record->moved_entries, (std::vector<std::string> { "a.bin", "c", "busy.bin" }));
    // The resumed run counts only what it still had to move: busy.bin's 4 bytes.
    EXPECT_EQ(record->total_bytes, 4u);
    EXPECT_EQ(tree_of(target()), (Tree { { "a.bin", "aa" }, { "busy.bin", "bbbb" }, { "c/d.bin", "cc" } }));
    EXPECT_FALSE(fs::exists(source() / "busy.bin"));
}

TEST_F(MigrationTest, ACrashAtAnyPointLosesNothingAndTheNextRunCompletes)
{
    fakes::TempDir outside;
    // Each crash point is an operation plus a path suffix; the hook fires just before the first
    // matching call.
    struct CrashPoint {
        fakes::StorageOp op;
        std::string suffix;
    } points[] = {
        { fakes::StorageOp::CreateDirs, "/target/runs/empty/a/b" }, // an empty folder not made yet
        { fakes::StorageOp::CopySymlink, "/run-1/up" }, // a deep link not copied yet
        { fakes::StorageOp::CopyFile, "/run-1/video.mp4" }, // a file staged, not yet synced nor in place
        { fakes::StorageOp::SyncFilesystem, "/target/runs" }, // the folder staged, before its sync
        { fakes::StorageOp::Replace, "/video.mp4" }, // half of a folder in place, a staging file left
        { fakes::StorageOp::RemoveFile, "default/runs/last" }, // folder copied and verified, nothing removed yet
        { fakes::StorageOp::RemoveDir, "default/runs/empty/a/b" }, // files and links gone, folders not yet
        { fakes::StorageOp::RemoveDir, "default/exports" }, // an empty top-level folder made, not yet removed
        { fakes::StorageOp::CopySymlink, "/latest" }, // a top-level link not copied yet
        { fakes::StorageOp::RemoveFile, "default/notes.txt" }, // file copied, before its source goes
    };
    for (const auto& point : points) {
        // Each point starts from a fresh source, target and outside folder, with a planned record.
        fs::remove_all(source());
        fs::remove_all(target());
        fs::remove_all(outside.path());
        // The seeded tree includes links pointing into `outside`; those links must never be
        // followed when files are copied or removed.
        const Tree original = seed_user_tree(source(), outside.path());
        ASSERT_TRUE(write_migration_state(default_root(), planned(), io));
        write_text(target() / "unrelated" / "note.txt", "the target's own"); // a user's file at the target

        crash_at(point.op, point.suffix);

        // Every file, folder and link is whole in the source or in the target.
        Tree in_source = layout_of(source());
        Tree in_target = layout_of(target());
        // The check is per path: each original entry must match exactly in at least one root,
        // whatever state the crash left.
        for (const auto& [path, content] : original) {
            bool kept = (in_source.contains(path) && in_source[path] == content)
                || (in_target.contains(path) && in_target[path] == content);
            EXPECT_TRUE(kept) << path << " lost at " << point.suffix;
        }

        // A second run over the half-finished state must finish the move and clear any staging
        // leftovers.
        auto record = run();
        EXPECT_EQ(record.phase, "done") << point.suffix << ": " << record.error.value_or("");
        Tree moved = layout_of(target());
        moved.erase("unrelated");
        EXPECT_EQ(read_text(target() / "unrelated" / "note.txt"), "the target's own");
        moved.erase("unrelated/note.txt");
        EXPECT_EQ(moved, original) << point.suffix; // no staging leftovers either
        Tree left = layout_of(source());
        for (const char* state_file : { "storage-migration.json", "storage-location.json" })
            left.erase(state_file);
        EXPECT_EQ(left, Tree {}) << point.suffix;
        // The file behind the links is unharmed, so no removal went through a link.
        EXPECT_EQ(read_text(outside / "precious.bin"), "keep me");
    }
}

TEST_F(MigrationTest, ANewerTargetFileWinsAndIsLogged)
{
    write_file(source() / "top.txt", "old", 100);
    write_file(target() / "top.txt", "newer and longer", 200);
    write_file(source() / "dir" / "f.txt", "old", 100);
    write_file(target() / "dir" / "f.txt", "newer!", 200);
    write_file(source() / "dir" / "same.txt", "abc", 100);
    // same.txt has equal sizes on both sides and the target's copy is newer. The target keeps it,
    // but the path is not listed among the superseded files.
    write_file(target() / "dir" / "same.txt", "xyz", 200);
    write_file(source() / "dir" / "older.txt", "source", 200);
    // Here the source is newer, so its content replaces the target's.
    write_file(target() / "dir" / "older.txt", "stale", 100);

    auto record = run();
    EXPECT_EQ(record.phase, "done");
    // Only the newer target files whose content differs from the source are listed, in sorted
    // order.
    EXPECT_EQ(record.superseded_files, (std::vector<std::string> { "dir/f.txt", "top.txt" }));
    EXPECT_EQ(tree_of(target()),
        (Tree { { "top.txt", "newer and longer" }, { "dir/f.txt", "newer!" }, { "dir/same.txt", "xyz" },
            { "dir/older.txt", "source" } }));
    EXPECT_TRUE(logged("storage-migration: 2 file(s) kept the newer target version (target wins on mtime): dir/f.txt, top.txt"));
    EXPECT_FALSE(fs::exists(source() / "top.txt"));
}

TEST_F(MigrationTest, SupersededFilesKeepTwoHundredPathsButCountAll)
{
    // 205 conflicts, each with a newer target file.
    for (int i = 0; i < 205; ++i) {
        std::string name = "f" + std::to_string(i);
        write_file(source() / "d" / name, "s", 100);
        write_file(target() / "d" / name, "target", 200);
    }
    auto record = run();
    // The record keeps at most 200 paths, while the log line still reports the full count of 205.
    EXPECT_EQ(record.superseded_files.size(), 200u);
    std::string line;
    for (const auto& l : log_lines())
        if (l.starts_with("storage-migration: 205 file(s) kept the newer target version (target wins on mtime): "))
            line = l;
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(line.ends_with(", ..."));
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 8); // eight paths, then ", ..."
}

TEST_F(MigrationTest, ASourceChangedAfterItsCopyFailsTheMoveWithAByteMismatch)
{
    struct Case {
        std::string file; // relative to the source
        std::string error;
    } cases[] = {
        { "top.bin", "top.bin: byte mismatch: expected 11, found 4" },
        { "dir/x.bin", "dir: byte mismatch at x.bin: expected 11, found 4" },
    };
    for (const auto& c : cases) {
        fs::remove_all(source());
        fs::remove_all(target());
        write_file(source() / c.file, "1234", 100);
        // Just before the staged copy is put in place, the source grows from 4 to 11 bytes; the
        // check after the copy then sees 11 bytes expected but only 4 copied.
        faulty_fs.before(fakes::StorageOp::Replace, "/" + fs::path(c.file).filename().string(),
            [&] { write_file(source() / c.file, "12345678901", 300); });
        auto record = run();
        faulty_fs.clear();
        EXPECT_EQ(record.phase, "failed");
        EXPECT_EQ(record.error, c.error);
        EXPECT_TRUE(logged("storage-migration: failed: " + c.error));
        // A failed verification leaves the source in its changed state and does not remove it.
        EXPECT_EQ(read_text(source() / c.file), "12345678901");
        EXPECT_EQ(read_migration_state(default_root(), io), record);
    }
}

TEST_F(MigrationTest, StopsBeforeCopyingWhenTheTargetCannotTakeTheData)
{
    write_file(source() / "a.bin", std::string(100, 'a'), 100);
    // 64 MiB + 99 bytes free. The move needs 100 bytes plus 64 MiB of headroom, which is 67108964,
    // one byte more than is free.
    faulty_fs.set_available_bytes(64ull * 1024 * 1024 + 99);
    auto record = run();
    EXPECT_EQ(record.phase, "failed");
    EXPECT_EQ(record.error, "insufficient_space: need 100 bytes + headroom, available 67108963 bytes");
    EXPECT_FALSE(fs::exists(target() / "a.bin"));

    faulty_fs.clear();
    faulty_fs.fail(fakes::StorageOp::CreateDirs, "/target", EACCES);
    record = run();
    // Failing to create the target root is reported as target_unavailable, and the move stops
    // before copying anything.
    EXPECT_EQ(record.error, "target_unavailable: mkdir: Permission denied (os error 13)");
    EXPECT_TRUE(fs::exists(source() / "a.bin"));

    // Nothing reached the target: the move is dropped, the next start stays here and takes nothing up.
    EXPECT_EQ(record.phase, "failed");
    EXPECT_TRUE(record.pending_entries.empty());
    // With nothing at the target, the pointer is reset to the default root.
    EXPECT_FALSE((*read_storage_pointer(default_root(), io))->custom_root);
    EXPECT_TRUE(logged("storage-migration: the next start uses " + source().string() + " again"));
    faulty_fs.clear();
    auto state = relaunch();
    EXPECT_EQ(state->effective_root, default_root());
    // The launch leaves the failed record as it was and starts no new run.
    EXPECT_EQ(read_migration_state(default_root(), io), record);
}

TEST_F(MigrationTest, AUsersTreeMovesWholeAfterARefusedLocationInsideIt)
{
    fakes::TempDir outside;
    const Tree original = seed_user_tree(source(), outside.path());
    auto state = resolve_storage_location(default_root(), io);
    for (const char* inner : { "inner", "nested-test/deeper" }) {
        // A location inside the current root is refused, at any depth.
        auto refused = desktop_set_storage_location(*state, (source() / inner).string());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "storage_location.nested");
    }
    EXPECT_EQ(layout_of(source()), original); // the refusals left nothing behind
    ASSERT_TRUE(desktop_set_storage_location(*state, target().string()));
    // A file the user puts in the target after choosing it must survive the move.
    write_text(target() / "own.txt", "the target's own"); // put there by the user after the choice

    state = relaunch();
    EXPECT_EQ(state->effective_root, target());
    auto record = read_migration_state(default_root(), io);
    EXPECT_EQ(record->phase, "done") << record->error.value_or("");
    EXPECT_EQ(record->moved_entries,
        (std::vector<std::string> { "dangling-top", "empty-top", "exports", "latest", "notes.txt", "runs", "runs-link" }));
    // The seeded tree has no special files, so nothing is left behind.
    EXPECT_TRUE(record->left_entries.empty());
    Tree moved = layout_of(target());
    EXPECT_EQ(moved.extract("own.txt").mapped(), "the target's own");
    EXPECT_EQ(moved, original);
    EXPECT_EQ(layout_of(source()),
        (Tree { { "storage-location.json", read_text(source() / "storage-location.json") },
            { "storage-migration.json", read_text(source() / "storage-migration.json") } }));
    EXPECT_EQ(read_text(outside / "precious.bin"), "keep me");
}

TEST_F(MigrationTest, AMoveThatCannotFinishReturnsToTheOldRootWithItsData)
{
    fakes::TempDir outside;
    seed_user_tree(source(), outside.path());
    write_file(source() / "zz-unreadable.bin", "z", 100); // moves last and fails
    const Tree original = layout_of(source());
    // The copy of the last entry fails with EIO after every other entry has already reached the
    // target.
    faulty_fs.fail(fakes::StorageOp::CopyFile, "/zz-unreadable.bin", EIO);
    auto state = resolve_storage_location(default_root(), io);
    ASSERT_TRUE(desktop_set_storage_location(*state, target().string()));
    write_text(target() / "own.txt", "the target's own"); // put there by the user after the choice

    // This start runs on the new root; the move fails there and plans the way back.
    state = relaunch();
    ASSERT_EQ(state->effective_root, target());
    const std::string reason = "zz-unreadable.bin: copy: open: Input/output error (os error 5)";
    const std::vector<std::string> moved { "dangling-top", "empty-top", "exports", "latest", "notes.txt", "runs", "runs-link" };
    auto record = read_migration_state(default_root(), io);
    // Once data has reached the new root, a failed move is turned into a planned move back: source
    // and target swap, and return_entries lists what to bring home.
    EXPECT_EQ(record->phase, "planned");
    EXPECT_EQ(record->source_root, target().string());
    EXPECT_EQ(record->target_root, source().string());
    EXPECT_EQ(record->error, reason);
    EXPECT_EQ(record->return_entries, moved);
    EXPECT_EQ(*state->migration.lock().value(), record);
    // The pointer goes back to the default root at once, and the status asks for a restart.
    EXPECT_FALSE((*read_storage_pointer(default_root(), io))->custom_root);
    EXPECT_TRUE(desktop_storage_location_status(*state).restart_required);
    EXPECT_TRUE(logged("storage-migration: failed: " + reason));
    EXPECT_TRUE(logged("storage-migration: the next start uses " + source().string()
        + " again and brings back dangling-top, empty-top, exports, latest, notes.txt, runs, runs-link from " + target().string()));
    // Meanwhile the program records into the new root.
    write_file(target() / "runs" / "run-2" / "video.mp4", "recorded after the move", 200);

    // The next start is on the old root and brings everything back; the user's own file stays.
    faulty_fs.clear();
    state = relaunch();
    EXPECT_EQ(state->effective_root, default_root());
    record = read_migration_state(default_root(), io);
    EXPECT_EQ(record->phase, "done") << record->error.value_or("");
    // Only the entries listed in return_entries leave the target; the user's own.txt stays there.
    EXPECT_EQ(layout_of(target()), (Tree { { "own.txt", "the target's own" } }));
    Tree back = layout_of(source());
    for (const char* state_file : { "storage-location.json", "storage-migration.json" })
        back.erase(state_file);
    Tree expected = original;
    expected["runs/run-2"] = "dir";
    expected["runs/run-2/video.mp4"] = "recorded after the move";
    EXPECT_EQ(back, expected);
    EXPECT_FALSE((*read_storage_pointer(default_root(), io))->custom_root);
    // Free to try again: the folder is refused now only because the user's file is there.
    auto again = desktop_set_storage_location(*state, target().string());
    ASSERT_FALSE(again);
    // The earlier move left nothing of the program's in the target, so own.txt is the only reason
    // for this refusal.
    EXPECT_EQ(again.error().code, "storage_location.not_empty");
    EXPECT_TRUE(desktop_set_storage_location(*state, (temp / "elsewhere").string()));
}

TEST_F(MigrationTest, TheUsersOwnFilesStayInTheirFolderThroughEveryMove)
{
    fakes::TempDir outside;
    write_file(source() / "runs" / "run-1" / "video.mp4", "recorded", 100);
    write_file(source() / "capture-enabled.json", R"({"enabled":false})", 100);
    const Tree data = layout_of(source());
    // The user's folder: their own files, an empty folder and links.
    const fs::path mine = temp / "mine";
    seed_user_tree(mine, outside.path());
    write_text(mine / "thesis.txt", "chapter one");
    fs::create_directories(mine / "photos" / "2026");
    write_text(mine / "photos" / "2026" / "beach.jpg", "jpeg");
    const Tree users = layout_of(mine);

    auto state = resolve_storage_location(default_root(), io);
    auto refused = desktop_set_storage_location(*state, mine.string());
    ASSERT_FALSE(refused);
    // The error JSON carries only the code.
    EXPECT_EQ(storage_location_error_json(refused.error()), R"({"code":"storage_location.not_empty"})");
    // A refused choice writes neither a pointer nor a record.
    EXPECT_FALSE(read_storage_pointer(default_root(), io).value());
    EXPECT_FALSE(read_migration_state(default_root(), io));

    // Into the top of a drive (only its "lost+found", holding a recovered file) and back to the default
    // location, a launch after each.
    const fs::path data_folder = temp / "data";
    // A folder holding only lost+found is still accepted as a target, and that folder's contents
    // are never touched.
    write_text(data_folder / "lost+found" / "#1234", "recovered");
    ASSERT_TRUE(desktop_set_storage_location(*state, data_folder.string()));
    state = relaunch();
    ASSERT_EQ(state->effective_root, data_folder);
    EXPECT_EQ(read_migration_state(default_root(), io)->phase, "done");
    ASSERT_TRUE(desktop_set_storage_location(*state, std::nullopt));
    state = relaunch();
    ASSERT_EQ(state->effective_root, default_root());
    auto record = read_migration_state(default_root(), io);
    EXPECT_EQ(record->phase, "done") << record->error.value_or("");

    Tree back = layout_of(source());
    for (const char* state_file : { "storage-location.json", "storage-migration.json" })
        back.erase(state_file);
    EXPECT_EQ(back, data);
    EXPECT_EQ(layout_of(mine), users);
    EXPECT_EQ(layout_of(outside.path()), fakes::seeded_outside_layout());
    EXPECT_EQ(read_text(data_folder / "lost+found" / "#1234"), "recovered");
}

TEST_F(MigrationTest, AMoveBackThatFailsStaysOnTheRootItMovesInto)
{
    write_file(target() / "a.bin", "a", 100);
    write_file(target() / "b.bin", "b", 100);
    write_file(target() / "own.txt", "the target's own", 100);
    // A move back that had already failed once, with its return list set by hand.
    records::StorageMigrationState back { target().string(), default_root().string(), "planned", {}, {}, {}, 0, 0,
        "x: copy: failed", "t" };
    back.return_entries = { "a.bin", "b.bin" };
    ASSERT_TRUE(write_migration_state(default_root(), back, io));
    faulty_fs.fail(fakes::StorageOp::CopyFile, "/b.bin", EIO);

    auto state = relaunch();
    auto record = read_migration_state(default_root(), io);
    EXPECT_EQ(record->phase, "failed");
    EXPECT_EQ(record->moved_entries, (std::vector<std::string> { "a.bin" }));
    // Pending holds only names from return_entries; own.txt was never part of the move.
    EXPECT_EQ(record->pending_entries, (std::vector<std::string> { "b.bin" })); // never the folder's own file
    EXPECT_EQ(record->return_entries, back.return_entries);
    // A move back does not create a pointer file.
    EXPECT_FALSE(fs::exists(default_root() / "storage-location.json")); // the pointer is not touched

    // Retried at the next start on the same root.
    faulty_fs.clear();
    state = relaunch();
    EXPECT_EQ(read_migration_state(default_root(), io)->phase, "done");
    EXPECT_EQ(tree_of(target()), (Tree { { "own.txt", "the target's own" } }));
    EXPECT_EQ(read_text(default_root() / "b.bin"), "b");
}

TEST_F(MigrationTest, AFolderAtTheTargetIsNeverTakenForANewerCopyOfAFile)
{
    write_file(source() / "top", "file", 100);
    fs::create_directories(target() / "top");
    // The folder is newer than the source file, but a folder never counts as a newer copy of a
    // file; putting the staged file in place fails with EISDIR.
    set_mtime(target() / "top", 200);
    write_file(source() / "z" / "inner", "file", 100);
    fs::create_directories(target() / "z" / "inner");
    set_mtime(target() / "z" / "inner", 200);

    auto record = run();
    EXPECT_EQ(record.phase, "failed");
    EXPECT_EQ(record.error, "top: copy: rename: Is a directory (os error 21)");
    EXPECT_EQ(read_text(source() / "top"), "file");

    // The folder is empty, so plain remove succeeds and the next run can move top.
    fs::remove(target() / "top");
    record = run();
    // For a nested entry the error says "copy <name>".
    EXPECT_EQ(record.error, "z: copy inner: rename: Is a directory (os error 21)");
    EXPECT_EQ(read_text(source() / "z" / "inner"), "file");
    EXPECT_EQ(tree_of(target()), (Tree { { "top", "file" } })); // no staging file outlives a failed copy
}

TEST_F(MigrationTest, ALinkAtTheTargetWhereAFolderGoesIsNeverWrittenThrough)
{
    fakes::TempDir outside;
    write_file(source() / "runs" / "sub" / "clip.mp4", "clip", 100);
    fs::create_directories(target() / "runs");
    // The target's runs/sub is a link to a folder outside both roots.
    fs::create_directory_symlink(outside.path(), target() / "runs" / "sub");
    auto record = run();
    EXPECT_EQ(record.phase, "failed");
    // Creating the folder fails with EEXIST instead of following the link, so nothing is written
    // outside.
    EXPECT_EQ(record.error, "runs: copy sub: mkdir: File exists (os error 17)");
    EXPECT_EQ(read_text(source() / "runs" / "sub" / "clip.mp4"), "clip");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(MigrationTest, LinksMoveAsLinksAtEveryDepthAndSpecialFilesAreListedAsLeftBehind)
{
    fakes::TempDir outside;
    write_text(outside / "precious.bin", "keep me");
    write_file(source() / "dir" / "real.bin", "real", 100);
    fs::create_directory_symlink(outside.path(), source() / "dir" / "link");
    fs::create_directory_symlink(outside.path(), source() / "toplink");
    fs::create_symlink("dir/real.bin", source() / "relative-link");
    // A dangling link still moves, and its stored path is kept.
    fs::create_symlink("not-yet.bin", source() / "a-link-first"); // points at nothing while it moves
    ASSERT_EQ(::mkfifo((source() / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((source() / "dir" / "fifo").c_str(), 0600), 0);
    // Logs go to a file under temp only for this test; the reset at the end keeps later tests from
    // writing to it.
    reset_native_log_for_test();
    init_native_log(temp / "logs");

    auto record = run();
    EXPECT_EQ(record.phase, "done");
    EXPECT_EQ(record.moved_entries, (std::vector<std::string> { "a-link-first", "dir", "relative-link", "toplink" }));
    EXPECT_EQ(fs::read_symlink(target() / "a-link-first"), "not-yet.bin");
    // FIFOs are listed in the order they were found, not sorted.
    EXPECT_EQ(record.left_entries, (std::vector<std::string> { "fifo", "dir/fifo" }));
    EXPECT_EQ(tree_of(target()), (Tree { { "dir/real.bin", "real" } }));
    EXPECT_EQ(fs::read_symlink(target() / "toplink"), outside.path()); // a link, not a copy of what it points at
    EXPECT_EQ(fs::read_symlink(target() / "dir" / "link"), outside.path());
    EXPECT_EQ(fs::read_symlink(target() / "relative-link"), "dir/real.bin");
    EXPECT_FALSE(fs::exists(fs::symlink_status(source() / "toplink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(source() / "dir" / "link")));
    EXPECT_EQ(read_text(outside / "precious.bin"), "keep me");
    EXPECT_FALSE(fs::exists(source() / "dir" / "real.bin"));
    EXPECT_TRUE(fs::is_fifo(source() / "fifo"));
    // dir stays in the source because it still holds the FIFO.
    EXPECT_TRUE(fs::is_fifo(source() / "dir" / "fifo")); // with the folder that holds it
    EXPECT_NE(read_text(temp / "logs" / "native.log").find("(cannot be moved: special files or other file systems): fifo, dir/fifo"),
        std::string::npos);
    auto state = read_text(default_root() / "storage-migration.json");
    EXPECT_NE(state.find("\"leftEntries\": [\n    \"fifo\",\n    \"dir/fifo\"\n  ]"), std::string::npos) << state;
    reset_native_log_for_test();
}

TEST_F(MigrationTest, MigratableEntriesAreTheTopLevelOnesOutsideTheProgramsOwnNames)
{
    // A missing root lists nothing.
    EXPECT_TRUE(list_migratable_entries(temp / "missing", faulty_fs).empty());
    write_text(source() / "a.bin", "a");
    write_text(source() / "capture-enabled.json", R"({"enabled":false})");
    write_text(source() / "dir" / "inner.bin", "i");
    fs::create_symlink("/nowhere", source() / "link");
    ASSERT_EQ(::mkfifo((source() / "fifo").c_str(), 0600), 0);
    write_text(source() / "logs" / "native.log", "n");
    // Program-owned names, including the program's temporary files with their pid-and-counter
    // suffix, are never listed.
    for (const char* own : { ".runtime.lock", "coach-debug.log", "coach-error.log", "desktop-runtime.json",
             ".desktop-runtime.json.tmp-999999-1-0", "storage-location.json", "storage-migration.json" })
        write_text(source() / own, "own");
    write_text(source() / "storage-location.json.tmp-notes", "the user's"); // not a temporary file of the program's

    std::vector<std::string> names;
    for (const auto& entry : list_migratable_entries(source(), faulty_fs))
        names.push_back(entry.lexically_relative(source()).string());
    std::sort(names.begin(), names.end());
    // The logs folder and the FIFO are not listed, but a link is, even when it points nowhere.
    EXPECT_EQ(names, (std::vector<std::string> { "a.bin", "capture-enabled.json", "dir", "link", "storage-location.json.tmp-notes" }));
}

TEST_F(MigrationTest, ASourceWithOnlyExcludedNamesMergesTheLogsAndEndsDone)
{
    write_text(source() / "logs" / "native.log", "n");
    write_text(source() / "desktop-runtime.json", "{}");
    // Left by writes of the state files that died; not a user's "storage-location.json.tmp-notes".
    write_text(source() / ".desktop-runtime.json.tmp-999999-1-0", "{\"py");
    // Leftover temporary files from interrupted state-file writes are neither moved nor counted.
    write_text(source() / ".storage-migration.json.tmp-999999-1-0", "");
    write_text(source() / "storage-location.json.tmp-notes", "mine");
    auto record = run();
    EXPECT_EQ(record.phase, "done");
    EXPECT_EQ(record.moved_entries, std::vector<std::string> { "storage-location.json.tmp-notes" });
    // logs is merged into the target even though it is not a listed entry.
    EXPECT_EQ(read_text(target() / "logs" / "native.log"), "n");
    EXPECT_FALSE(fs::exists(target() / "desktop-runtime.json"));
    EXPECT_FALSE(fs::exists(target() / ".desktop-runtime.json.tmp-999999-1-0"));
}

TEST_F(MigrationTest, AFileRemovedAfterTheListingHasNothingLeftToMove)
{
    write_file(source() / "a.bin", "a", 100);
    write_file(source() / "gone.bin", "g", 100);
    // The file disappears between the listing and its stat; the mover skips it and the move still
    // ends done.
    faulty_fs.before(fakes::StorageOp::Stat, "/gone.bin", [&] { fs::remove(source() / "gone.bin"); });
    auto record = run();
    EXPECT_EQ(record.phase, "done") << record.error.value_or("");
    EXPECT_EQ(tree_of(target()), (Tree { { "a.bin", "a" } }));
}

TEST_F(MigrationTest, ATargetInsideTheSourceIsNotMovedIntoItself)
{
    write_file(source() / "a.bin", "a", 100);
    write_file(source() / "nested" / "target" / "kept.bin", "k", 100);
    auto inner = source() / "nested" / "target";
    auto record = run_storage_migration(default_root(), source(), inner,
        { source().string(), inner.string(), "planned", {}, {}, {}, 0, 0, std::nullopt, "t" }, io);
    EXPECT_EQ(record.phase, "done");
    // The folder that holds the target is not moved into itself; only a.bin goes.
    EXPECT_EQ(record.moved_entries, (std::vector<std::string> { "a.bin" }));
    EXPECT_EQ(tree_of(inner), (Tree { { "a.bin", "a" }, { "kept.bin", "k" } }));
}

TEST_F(MigrationTest, LeftoverStagingFilesAreRemovedAtTheStartOfARun)
{
    // Staging files are recognised by their name pattern at any depth of the target.
    write_text(target() / "deep" / ".x.bin.mzmigration-tmp", "partial");
    write_text(target() / "keep.bin", "k");
    run();
    EXPECT_FALSE(fs::exists(target() / "deep" / ".x.bin.mzmigration-tmp"));
    EXPECT_TRUE(fs::exists(target() / "keep.bin"));
}

TEST_F(MigrationTest, StartUpSettlesMovesThatCannotRun)
{
    auto custom = temp / "custom";
    fs::create_directories(custom);

    // The source is gone: failed, retried at a later launch; the in-memory record stays empty.
    records::StorageMigrationState missing { (temp / "gone").string(), default_root().string(), "planned", {}, {}, {}, 0, 0,
        std::nullopt, "t" };
    ASSERT_TRUE(write_migration_state(default_root(), missing, io));
    auto state = resolve_storage_location(default_root(), io);
    // Source missing: the move is recorded as failed, no thread starts, and a later launch tries
    // again.
    EXPECT_FALSE(start_storage_migration(state));
    EXPECT_EQ(read_migration_state(default_root(), io)->error, "source_missing: " + (temp / "gone").string());
    EXPECT_TRUE(logged("storage-migration: source missing " + (temp / "gone").string() + "; will retry next launch"));
    EXPECT_FALSE(*state->migration.lock().value());

    // Source and target are one root: done without a run.
    records::StorageMigrationState same { default_root().string(), default_root().string() + "/", "running", {}, { "x" }, {}, 0,
        0, std::nullopt, "t" };
    ASSERT_TRUE(write_migration_state(default_root(), same, io));
    EXPECT_FALSE(start_storage_migration(state));
    auto record = read_migration_state(default_root(), io);
    EXPECT_EQ(record->phase, "done");
    EXPECT_TRUE(record->pending_entries.empty());

    // The target is not the root this launch runs on (the pointer names another root): the running data
    // root is never moved away.
    write_file(default_root() / "a.bin", "a", 100);
    records::StorageMigrationState elsewhere { default_root().string(), custom.string(), "planned", {}, {}, {}, 0, 0,
        std::nullopt, "t" };
    ASSERT_TRUE(write_migration_state(default_root(), elsewhere, io));
    // With no custom pointer, this launch runs on the default root, which is the source. A target
    // elsewhere is refused so that the running data root is never emptied.
    EXPECT_FALSE(start_storage_migration(state));
    record = read_migration_state(default_root(), io);
    EXPECT_EQ(record->phase, "failed");
    EXPECT_TRUE(record->error->starts_with("target_unavailable: ")) << *record->error;
    EXPECT_TRUE(fs::exists(default_root() / "a.bin"));
    // Such a record does not block choosing another location.
    EXPECT_TRUE(desktop_set_storage_location(*state, std::nullopt));
}

TEST_F(MigrationTest, WhileTheWorkerRunsTheChangeCommandRefuses)
{
    write_file(source() / "a.bin", "a", 100);
    ASSERT_TRUE(write_migration_state(default_root(), planned(), io));
    ASSERT_TRUE(write_storage_pointer(default_root(), target().string(), io));
    auto state = resolve_storage_location(default_root(), io);

    std::promise<void> reached;
    std::promise<void> release;
    auto released = release.get_future().share();
    // The hook blocks the worker inside the copy of a.bin. The shared future is captured by value,
    // so the worker waits on its own handle.
    faulty_fs.before(fakes::StorageOp::CopyFile, "/a.bin", [&, released] {
        reached.set_value();
        released.wait();
    });
    auto thread = start_storage_migration(state);
    ASSERT_TRUE(thread);
    // Waits until the worker is inside the copy, so the phase below is reliably "running".
    reached.get_future().wait();
    auto refused = desktop_set_storage_location(*state, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "storage_location.migration_in_progress");
    EXPECT_EQ(desktop_storage_location_status(*state).migration->phase, "running");
    // Releases the worker, then joins so the final status can be read.
    release.set_value();
    thread->join();
    EXPECT_EQ(desktop_storage_location_status(*state).migration->phase, "done");
}

} // namespace
} // namespace mz::storage::testing
