// The GPU check that decides whether the web view composites: only a render node counts.
#include "platform/desktop/linux/render_node.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mz::desktop::Compositing;

// A folder standing for /dev/dri with `entries` in it; nullptr as the first entry: no folder at all.
fs::path dri_folder(const fs::path& root, const char* name, const std::vector<const char*>& entries)
{
    const fs::path dir = root / name;
    if (entries.empty() || entries.front()) {
        fs::create_directories(dir);
        for (const char* entry : entries)
            std::ofstream(dir / entry).put('x');
    }
    return dir;
}

struct Folder : ::testing::Test {
    const fs::path root = fs::temp_directory_path() / ("mz-render-node-" + std::to_string(::getpid()));
    void SetUp() override { fs::remove_all(root); }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(Folder, OnlyARenderNodeCountsAsAGpu)
{
    struct Case {
        const char* name;
        std::vector<const char*> entries;
        bool expected;
    } cases[] = {
        { "missing folder", { nullptr }, false },
        { "empty folder", {}, false },
        { "display node only", { "card0" }, false },
        { "a name that only contains the prefix", { "by-path-renderD128" }, false },
        { "render node", { "card0", "renderD128" }, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(mz::desktop::has_render_node(dri_folder(root, c.name, c.entries)), c.expected) << c.name;
}

TEST_F(Folder, CompositingIsOffWithoutARenderNodeUnlessForced)
{
    const fs::path gpu = dri_folder(root, "gpu", { "card0", "renderD128" });
    const fs::path none = dri_folder(root, "none", { "card0" });
    struct Case {
        const fs::path* dri;
        const char* forced;
        Compositing expected;
    } cases[] = {
        { &gpu, "", Compositing::AsWebKitDecides },
        { &none, "", Compositing::Never },
        { &none, "on", Compositing::Always },
        { &gpu, "off", Compositing::Never },
        { &none, "yes", Compositing::Never }, // not a value it knows: the machine decides
        { &gpu, "ON", Compositing::AsWebKitDecides },
    };
    for (const auto& c : cases)
        EXPECT_EQ(mz::desktop::compositing_for(*c.dri, c.forced), c.expected) << c.dri->filename() << " forced '" << c.forced << "'";
}

} // namespace
