#include "storage/storage.hpp"

#include <cstdlib>

namespace mz::storage {
namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> user_default_root()
{
    auto base = platform::user_data_dir();
    if (!base)
        return std::unexpected(base.error());
    fs::path root = *base / kAppIdentifier;
    std::error_code ec;
    fs::create_directories(*base, ec);
    if (ec)
        return std::unexpected(concat("cannot create ", path_text(*base), ": ", ec.message()));
    if (auto made = platform::ensure_private_dir(root); !made)
        return std::unexpected(made.error());
    return root;
}

} // namespace

DefaultDataRoot default_data_root()
{
    auto root = user_default_root();
    if (root)
        return DefaultDataRoot { *root, std::nullopt };

    // The fallback sits in a folder every user can write to: it must be this user's own private folder.
    fs::path fallback = platform::temp_dir() / kFallbackFolderName;
    auto made = platform::ensure_private_dir(fallback);
    if (made)
        return DefaultDataRoot { fallback, root.error() };

    std::string pattern = fallback.native() + "-XXXXXX";
    std::string reason = root.error() + "; fallback refused: " + made.error();
    // NB: when even mkdtemp fails the temporary folder takes no writes at all; the pattern's name is
    // returned rather than the refused folder, so nothing lands in a folder another user controls.
    ::mkdtemp(pattern.data());
    return DefaultDataRoot { fs::path(pattern), std::move(reason) };
}

} // namespace mz::storage
