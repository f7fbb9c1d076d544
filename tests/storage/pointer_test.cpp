/*
 * Tests the storage pointer file, storage-location.json, kept under the default data root. They
 * cover tolerant reading, refusal of a bad schema or bad types, hostile JSON, a missing file
 * versus an unreadable one, the exact written format, and keeping old content when a write fails.
 * They also check that resolution falls back to the default root with one log line, and how the
 * default data root is chosen from environment variables. Most tests use the fixture's io, fault
 * injectors, clock and log folder, so each case rewrites the pointer before reading.
 */
#include "fakes/hostile_json.hpp"
#include "storage/pointer.hpp"
#include "storage/storage.hpp"
#include "storage_fixture.hpp"

#include <cerrno>
#include <unistd.h>

namespace mz::storage::testing {
namespace {

class PointerTest : public StorageTest {
protected:
    // Every case overwrites the same fixed file name, so a case never sees content left by an
    // earlier case.
    void write_pointer(std::string_view text) { write_text(default_root() / "storage-location.json", text); }
};

TEST_F(PointerTest, ReadsTolerantlyButRefusesBadSchemaAndTypes)
{
    // Whitespace around custom_root is trimmed, and a blank or null custom_root becomes nullopt. A
    // non-string updated_at yields an empty string. The schema must be the integer 1, so 2, 1.0,
    // "1" or a missing key counts as malformed.
    struct Case {
        std::string text;
        std::optional<std::string> custom; // expected custom root when the read succeeds
        std::string updated;
        bool malformed = false;
    } cases[] = {
        { R"({"schema":1,"custom_root":"/data","updated_at":"2024-01-01T00:00:00Z"})", "/data", "2024-01-01T00:00:00Z" },
        { R"({"schema":1,"custom_root":"  /data \t","extra":[1]})", "/data", "" },
        { R"({"schema":1,"custom_root":null,"updated_at":5})", std::nullopt, "" },
        { R"({"schema":1,"custom_root":"   "})", std::nullopt, "" },
        { R"({"schema":1})", std::nullopt, "" },
        { R"({"schema":2,"custom_root":"/data"})", {}, "", true },
        { R"({"schema":1.0})", {}, "", true },
        { R"({"schema":"1"})", {}, "", true },
        { R"({"custom_root":"/data"})", {}, "", true },
        { R"({"schema":1,"custom_root":5})", {}, "", true },
        { R"([1])", {}, "", true },
        { R"({"schema":1)", {}, "", true },
    };
    for (const auto& c : cases) {
        write_pointer(c.text);
        auto read = read_storage_pointer(default_root(), io);
        if (c.malformed) {
            EXPECT_EQ(read, std::unexpected(std::string("malformed"))) << c.text;
            continue;
        }
        // The file exists, so a successful read must hold an engaged pointer and not just an empty
        // result.
        ASSERT_TRUE(read && *read) << c.text;
        EXPECT_EQ((*read)->custom_root, c.custom) << c.text;
        EXPECT_EQ((*read)->updated_at, c.updated) << c.text;
    }
}

TEST_F(PointerTest, ADeepOrIllFormedFileIsMalformed)
{
    for (const auto& hostile : fakes::hostile_json_values()) {
        // The hostile value sits under an unknown key, so even members the reader ignores must
        // parse within its limits.
        write_pointer(R"({"schema":1,"custom_root":"/data","extra":)" + hostile.value + "}");
        EXPECT_EQ(read_storage_pointer(default_root(), io), std::unexpected(std::string("malformed"))) << hostile.name;
    }
}

TEST_F(PointerTest, MissingFileIsNoPointerAndOtherReadErrorsAreUnreadable)
{
    // No pointer has been written yet, and an absent file is a success with an empty optional, not
    // an error.
    auto read = read_storage_pointer(default_root(), io);
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);

    // Any read failure other than a missing file is reported as "unreadable", followed by the step
    // and the system error text.
    faulty_fs.fail(fakes::StorageOp::ReadFile, "storage-location.json", EACCES);
    read = read_storage_pointer(default_root(), io);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("unreadable: open: Permission denied")) << read.error();
}

TEST_F(PointerTest, WritesPrettyKeysInOrderWithoutTrailingLineFeed)
{
    // 1,700,000,000,000 ms is 1,700,000,000 s after the epoch, which formats as
    // 2023-11-14T22:13:20Z in the expected output.
    clock.set_utc_ms(1'700'000'000'000);
    // The backslash and the quotes in the path must come out JSON-escaped in the written file.
    ASSERT_TRUE(write_storage_pointer(default_root(), std::string("/mnt/d\\ata \"x\""), io));
    EXPECT_EQ(read_text(default_root() / "storage-location.json"),
        "{\n  \"schema\": 1,\n  \"custom_root\": \"/mnt/d\\\\ata \\\"x\\\"\",\n  \"updated_at\": \"2023-11-14T22:13:20Z\"\n}");
    // The clock is unchanged, so clearing the custom root writes the same updated_at with a null
    // custom_root.
    ASSERT_TRUE(write_storage_pointer(default_root(), std::nullopt, io));
    EXPECT_EQ(read_text(default_root() / "storage-location.json"),
        "{\n  \"schema\": 1,\n  \"custom_root\": null,\n  \"updated_at\": \"2023-11-14T22:13:20Z\"\n}");

    // This fails only the next rename with EIO. The file must still hold the earlier null pointer,
    // so a failed write leaves the previous content in place.
    file_ops.fail_at(fakes::FileStep::Rename, file_ops.count(fakes::FileStep::Rename) + 1, EIO);
    auto failed = write_storage_pointer(default_root(), std::string("/other"), io);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("storage_location.write_failed: rename: ")) << failed.error();
    EXPECT_NE(read_text(default_root() / "storage-location.json").find("null"), std::string::npos);
}

TEST_F(PointerTest, ResolutionFallsBackToTheDefaultRootWithOneLine)
{
    auto custom = temp / "custom";
    write_text(temp / "a-file", "x");
    const std::string d = default_root().string();
    // A path with trailing slashes that names the default root resolves to it silently. Only
    // rejected pointers or roots produce a log line, and that line names the reason code and the
    // default root.
    struct Case {
        std::optional<std::string> pointer; // nullopt: no file
        fs::path effective;
        std::string line; // empty: nothing logged
    } cases[] = {
        { std::nullopt, default_root(), "" },
        { R"({"schema":1,"custom_root":"   "})", default_root(), "" },
        { R"({"schema":1,"custom_root":")" + custom.string() + R"("})", custom, "" },
        { R"({"schema":1,"custom_root":")" + d + R"(//"})", default_root(), "" },
        { R"({"schema":2})", default_root(), "storage-location: ignoring pointer (malformed); using default data root " + d },
        { R"({"schema":1,"custom_root":"rel/dir"})", default_root(),
            "storage-location: ignoring custom root rel/dir (storage_location.not_absolute); using default data root " + d },
        { R"({"schema":1,"custom_root":")" + (temp / "a-file").string() + R"("})", default_root(),
            "storage-location: ignoring custom root " + (temp / "a-file").string()
                + " (storage_location.not_a_directory); using default data root " + d },
    };
    for (const auto& c : cases) {
        // The pointer and the log are cleared each round so that log_lines reflects only the
        // current case.
        fs::remove(default_root() / "storage-location.json");
        fs::remove(logs / "native.log");
        if (c.pointer)
            write_pointer(*c.pointer);
        auto state = resolve_storage_location(default_root(), io);
        EXPECT_EQ(state->default_root, default_root());
        EXPECT_EQ(state->effective_root, c.effective) << c.pointer.value_or("<none>");
        // After resolution, the migration flag read under its lock is false in every case.
        EXPECT_FALSE(*state->migration.lock().value());
        EXPECT_EQ(log_lines(), c.line.empty() ? std::vector<std::string> {} : std::vector<std::string> { c.line });
    }
    // The test never creates this directory, so resolution must have created the missing custom
    // root.
    EXPECT_TRUE(fs::is_directory(custom)); // a missing custom root is re-created, empty
}

TEST(DefaultDataRoot, UsesTheXdgDataFolderOrAPrivateFallback)
{
    fakes::TempDir home;
    auto restore = [](const char* name, const char* old) {
        if (old)
            ::setenv(name, old, 1);
        else
            ::unsetenv(name);
    };
    // The test changes real process environment variables, so it saves the old values to put them
    // back at the end.
    std::optional<std::string> old_xdg, old_home, old_tmp;
    if (auto* v = std::getenv("XDG_DATA_HOME"))
        old_xdg = v;
    if (auto* v = std::getenv("HOME"))
        old_home = v;
    if (auto* v = std::getenv("TMPDIR"))
        old_tmp = v;

    ::setenv("XDG_DATA_HOME", (home / "xdg").c_str(), 1);
    auto root = default_data_root();
    EXPECT_EQ(root.root, home / "xdg" / "com.mirelozandit.desktop");
    EXPECT_FALSE(root.fallback_reason);
    // The data root is created with owner-only permissions (0700).
    EXPECT_EQ(fs::status(root.root).permissions() & fs::perms::all, fs::perms::owner_all);

    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", home.path().c_str(), 1);
    // A relative XDG_DATA_HOME is ignored, and the root falls back to HOME/.local/share.
    EXPECT_EQ(default_data_root().root, home / ".local" / "share" / "com.mirelozandit.desktop");

    // No usable home: the fallback in the temporary folder, private to this user.
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    fs::create_directories(home / "tmp");
    root = default_data_root();
    EXPECT_EQ(root.root, home / "tmp" / "mirelo-zandit-data-root-fallback");
    EXPECT_TRUE(root.fallback_reason);
    EXPECT_EQ(fs::status(root.root).permissions() & fs::perms::all, fs::perms::owner_all);

    // A link planted under the fallback name is refused; a fresh private folder is used instead.
    fs::remove(root.root);
    // The link's target does not exist. The check below that it stays absent shows the code did
    // not follow the link.
    fs::create_directory_symlink(home / "elsewhere", home / "tmp" / "mirelo-zandit-data-root-fallback");
    root = default_data_root();
    EXPECT_NE(root.root, home / "tmp" / "mirelo-zandit-data-root-fallback");
    EXPECT_TRUE(root.root.filename().string().starts_with("mirelo-zandit-data-root-fallback-"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root.root)));
    EXPECT_FALSE(fs::exists(home / "elsewhere"));

    // A fallback folder that another user owns is refused as well.
    if (::geteuid() == 0) {
        // Changing a directory's owner to another user needs root, so this check runs only as
        // root.
        auto shared = home / "tmp" / "mirelo-zandit-data-root-fallback";
        fs::remove(shared);
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
        EXPECT_NE(default_data_root().root, shared);
    }

    // The saved environment values are restored, and any variable that was unset before is unset
    // again.
    restore("XDG_DATA_HOME", old_xdg ? old_xdg->c_str() : nullptr);
    restore("HOME", old_home ? old_home->c_str() : nullptr);
    restore("TMPDIR", old_tmp ? old_tmp->c_str() : nullptr);
}

} // namespace
} // namespace mz::storage::testing
