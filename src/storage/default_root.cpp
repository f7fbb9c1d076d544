#include "storage/storage.hpp"

namespace mz::storage {
namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> user_default_root()
{
    auto base = platform::user_data_dir();
    if (!base)
        return std::unexpected(base.error());
    fs::path root = *base / kAppIdentifier;
    if (auto made = platform::create_private_dir(root); !made)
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

    std::string reason = root.error() + "; fallback refused: " + made.error();
    if (auto unique = platform::make_unique_private_dir(fallback.native() + "-"))
        return DefaultDataRoot { *unique, std::move(reason) };
    // NB: the temporary folder takes no new folder at all. The refused folder is still not used: a name
    // that does not exist lets every write fail instead of landing in a folder another user controls.
    return DefaultDataRoot { fallback.native() + "-unavailable", std::move(reason) };
}

} // namespace mz::storage
