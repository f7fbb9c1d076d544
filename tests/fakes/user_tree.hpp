#pragma once
// A data root as a user leaves it, for the tests of whatever moves or removes files: empty folders at the
// top and deeper, links at every depth (to files, to folders, dangling, out of the root, one back up to
// its own folder) and the user's own files; and the layout to compare it with afterwards.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace mz::fakes {

// Everything below `root`, links never followed: "dir" for a folder, "link:<text>" for a link, the content
// for a file.
inline std::map<std::string, std::string> layout_of(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    if (!fs::exists(root))
        return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto status = fs::symlink_status(it->path());
        std::string rel = it->path().lexically_relative(root).string();
        if (fs::is_symlink(status)) {
            tree[rel] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            tree[rel] = "dir";
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            tree[rel] = content.str();
        }
    }
    return tree;
}

// The layout seed_user_tree leaves in `outside`: the file some of its links point at.
inline std::map<std::string, std::string> seeded_outside_layout()
{
    return { { "precious.bin", "keep me" } };
}

// Fills `root` with the tree; `outside` (a folder out of the root) gets the file some links point at.
// Returns the layout of `root`.
inline std::map<std::string, std::string> seed_user_tree(const std::filesystem::path& root, const std::filesystem::path& outside)
{
    namespace fs = std::filesystem;
    auto write = [](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    for (const auto& [name, content] : seeded_outside_layout())
        write(outside / name, content);
    for (const char* dir : { "exports", "empty-top", "runs/empty/a/b" })
        fs::create_directories(root / dir);
    write(root / "notes.txt", "the user's own notes");
    write(root / "runs" / "run-1" / "video.mp4", std::string(3000, 'v'));
    write(root / "runs" / "run-1" / "my-notes.txt", "mine");
    const std::pair<const char*, fs::path> links[] = {
        { "latest", "runs/run-1/video.mp4" },
        { "runs-link", "runs" },
        { "dangling-top", "nowhere.bin" },
        { "runs/last", "run-1/video.mp4" },
        { "runs/outside", outside },
        { "runs/dangling", "gone.bin" },
        { "runs/run-1/up", "../../notes.txt" },
        { "runs/run-1/outside-file", outside / "precious.bin" },
        { "runs/run-1/self", ".." },
        { "runs/empty/a/b/deep-link", "../../../run-1" },
    };
    for (const auto& [path, to] : links)
        fs::create_symlink(to, root / path);
    return layout_of(root);
}

} // namespace mz::fakes
