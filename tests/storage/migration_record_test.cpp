/*
 * Tests the JSON record that stores a storage migration's progress: how strictly it is read, and
 * how it is written and retried. Each case writes raw text to storage-migration.json under the
 * default root and parses it back through read_migration_state with the fixture's io. Optional
 * keys may be missing, and unknown keys and trailing whitespace are accepted; any other damage
 * makes the reader return nothing. Writes end in a rename that the fake file ops can fail on
 * chosen attempts, which exercises the retry loop.
 */
#include "storage/migration_record.hpp"
#include "storage_fixture.hpp"

#include <cerrno>
#include <chrono>

namespace mz::storage::testing {
namespace {

class MigrationRecordTest : public StorageTest {
protected:
    // Overwrites the record file with `text` and parses it; an empty optional means the reader
    // refused the text.
    std::optional<records::StorageMigrationState> read_with(std::string_view text)
    {
        write_text(default_root() / "storage-migration.json", text);
        return read_migration_state(default_root(), io);
    }
};

// Every key is present, including the optional supersededFiles and error, so each damaged case
// below can be made from this text with one edit.
constexpr std::string_view kValid = R"({"sourceRoot":"/a","targetRoot":"/b","phase":"partial","movedEntries":["x"],)"
                                    R"("pendingEntries":["y","z"],"supersededFiles":["x/f"],"totalBytes":30,)"
                                    R"("copiedBytes":10,"error":"locked_entries: y, z","updatedAt":"t"})";

TEST_F(MigrationRecordTest, ReadsAValidRecordWithOptionalKeysDefaulted)
{
    auto full = read_with(kValid);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pending_entries, (std::vector<std::string> { "y", "z" }));
    EXPECT_EQ(full->total_bytes, 30u);
    EXPECT_EQ(full->error, "locked_entries: y, z");

    // Leaves out supersededFiles and error, adds an unknown key holding an object, and ends with a
    // space and a newline; all of this must still parse.
    auto minimal = read_with(R"({"sourceRoot":"/a","targetRoot":"/b","phase":"paused","movedEntries":[],)"
                             R"("pendingEntries":[],"totalBytes":0,"copiedBytes":0,"updatedAt":"t","extra":{"k":1}} )"
                             "\n");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->phase, "paused");
    EXPECT_TRUE(minimal->superseded_files.empty());
    EXPECT_FALSE(minimal->error);
}

TEST_F(MigrationRecordTest, StrictReaderRefusesDamagedRecords)
{
    // Replaces only the first match of `from`; "30" first appears as the totalBytes value and
    // ["x"] first appears as movedEntries, so each edit hits one known key.
    auto with = [](std::string_view from, std::string_view to) {
        std::string text(kValid);
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The counts must be plain unsigned integers that fit in 64 bits: 18446744073709551616 is
    // 2^64, one past the largest. A value with the wrong type, a repeated key or anything after
    // the closing brace is refused.
    const std::string cases[] = {
        with(R"("totalBytes":30)", R"("totalBytes":30,"totalBytes":30)"), // duplicate key
        std::string(kValid) + "x", // trailing garbage
        std::string(kValid) + "{}",
        with("30", "30.0"), // fractional counts
        with("30", "3e1"),
        with("30", "-30"),
        with("30", "18446744073709551616"),
        with(R"("phase":"partial",)", ""), // missing key
        with(R"("error":"locked_entries: y, z")", R"("error":5)"),
        with(R"(["x"])", R"("x")"),
        with(R"(["x"])", "null"),
        "",
        "{",
    };
    for (const auto& text : cases)
        EXPECT_FALSE(read_with(text)) << text;
    // The unedited text still parses, so each refusal above comes from its own edit.
    EXPECT_TRUE(read_with(kValid));
}

TEST_F(MigrationRecordTest, WritesThePrettyFormAndRetriesFailedWrites)
{
    // Fields in aggregate order: source, target, phase, moved, pending, superseded, total bytes,
    // copied bytes, error, updatedAt.
    records::StorageMigrationState state { "/a", "/b", "planned", {}, { "p" }, {}, 0, 0, std::nullopt, "t" };
    ASSERT_TRUE(write_migration_state(default_root(), state, io));
    // Two-space indent, keys in field order, empty arrays as [], a missing error as null, and no
    // trailing newline.
    EXPECT_EQ(read_text(default_root() / "storage-migration.json"),
        "{\n  \"sourceRoot\": \"/a\",\n  \"targetRoot\": \"/b\",\n  \"phase\": \"planned\",\n  \"movedEntries\": [],\n"
        "  \"pendingEntries\": [\n    \"p\"\n  ],\n  \"supersededFiles\": [],\n  \"totalBytes\": 0,\n"
        "  \"copiedBytes\": 0,\n  \"error\": null,\n  \"updatedAt\": \"t\"\n}");
    EXPECT_EQ(read_migration_state(default_root(), io), state);

    // The names a move back carries are kept only when there are any.
    auto move_back = state;
    move_back.return_entries = { "runs", "notes.txt" };
    ASSERT_TRUE(write_migration_state(default_root(), move_back, io));
    EXPECT_NE(read_text(default_root() / "storage-migration.json")
                  .find("\"supersededFiles\": [],\n  \"returnEntries\": [\n    \"runs\",\n    \"notes.txt\"\n  ],\n"),
        std::string::npos);
    EXPECT_EQ(read_migration_state(default_root(), io), move_back);

    // Four failures then success: the fifth attempt lands.
    int renames = file_ops.count(fakes::FileStep::Rename);
    for (int n = 1; n <= 4; ++n)
        file_ops.fail_at(fakes::FileStep::Rename, renames + n, EBUSY);
    state.phase = "running";
    ASSERT_TRUE(write_migration_state(default_root(), state, io));
    EXPECT_EQ(read_migration_state(default_root(), io)->phase, "running");

    // Five failures: the error names the last one, and the old file stays whole.
    renames = file_ops.count(fakes::FileStep::Rename);
    // Five failures in a row, the last with EROFS, exhaust the retries.
    for (int n = 1; n <= 5; ++n)
        file_ops.fail_at(fakes::FileStep::Rename, renames + n, n == 5 ? EROFS : EBUSY);
    state.phase = "done";
    auto started = std::chrono::steady_clock::now();
    auto failed = write_migration_state(default_root(), state, io);
    // The 80 ms lower bound shows that the writer waits between attempts and does not retry at
    // once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(80));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "storage_migration.write_failed: rename: Read-only file system (os error 30)");
    // Exactly five rename attempts: none after the last failure.
    EXPECT_EQ(file_ops.count(fakes::FileStep::Rename), renames + 5);
    // The rename never landed, so the "running" record from the previous write is still read back
    // intact.
    EXPECT_EQ(read_migration_state(default_root(), io)->phase, "running");
}

} // namespace
} // namespace mz::storage::testing
