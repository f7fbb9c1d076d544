// The GPU check that decides whether the web view composites: only a render node counts.
#include "platform/desktop/linux/render_node.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(RenderNode, OnlyARenderNodeCountsAsAGpu)
{
    const fs::path root = fs::temp_directory_path() / ("mz-render-node-" + std::to_string(::getpid()));
    fs::remove_all(root);
    struct Case {
        const char* name;
        std::vector<const char*> entries; // files made in the folder; nullptr: the folder is not made
        bool expected;
    } cases[] = {
        { "missing folder", { nullptr }, false },
        { "empty folder", {}, false },
        { "display node only", { "card0" }, false },
        { "a name that only contains the prefix", { "by-path-renderD128" }, false },
        { "render node", { "card0", "renderD128" }, true },
    };
    for (const auto& c : cases) {
        const fs::path dir = root / c.name;
        if (c.entries.empty() || c.entries.front()) {
            fs::create_directories(dir);
            for (const char* entry : c.entries)
                std::ofstream(dir / entry).put('x');
        }
        EXPECT_EQ(mz::desktop::has_render_node(dir), c.expected) << c.name;
    }
    fs::remove_all(root);
}

} // namespace
