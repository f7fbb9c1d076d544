/*
 * Builds the fixed launch layout under resource_dir/runtime and logs each expected program, folder
 * or prompt file that is not there. It returns the same layout whether or not anything is missing.
 */
#include "runtime/runtime.hpp"

#include "lib/native_log.hpp"

namespace mz::runtime {

RuntimeLaunchConfig resolve_packaged_runtime_layout(const std::filesystem::path& resource_dir)
{
    const auto root = resource_dir / "runtime";
    RuntimeLaunchConfig config {
        .working_directory = root,
        .runtime_program = root / "mirelo-zandit-runtime" / "mirelo-zandit-runtime",
        .runtime_arguments = {},
        .sidecar_program = root / "coach-sidecar",
        .sidecar_arguments = {},
        .resource_root = root,
    };
    struct Item {
        const char* label;
        std::filesystem::path path;
        bool directory;
    };
    // Only the two programs, the knowledge folder and the prompt are checked; the working
    // directory and the resource root are the runtime folder itself.
    const Item items[] = {
        { "packaged backend runtime", config.runtime_program, false },
        { "packaged Coach runtime", config.sidecar_program, false },
        { "packaged knowledge", root / "knowledge", true },
        { "packaged Coach prompt", root / "coach-system.md", false },
    };
    for (const auto& item : items) {
        std::error_code ec;
        // Links are followed; unreadable metadata counts as missing.
        auto status = std::filesystem::status(item.path, ec);
        // A directory counts only for the knowledge folder and a regular file for the rest, so a
        // folder named coach-sidecar is still reported missing.
        bool present = !ec && (item.directory ? std::filesystem::is_directory(status) : std::filesystem::is_regular_file(status));
        if (!present) {
            log_line(std::string("[desktop-runtime] ") + item.label + " is missing: " + item.path.string()
                + " —— 继续启动，由后台拉起失败接管");
        }
    }
    return config;
}

} // namespace mz::runtime
