/*
 * Answers the host-fact questions on Linux by asking the kernel afresh on each call: uname for the
 * system name and release, /proc/cpuinfo for the processor name, sysconf for the online processor
 * count, the DRM render-node helpers for adapter names and localtime_r for the zone offset.
 * LinuxHostFacts keeps no fields. system_host_facts therefore hands out one function-local static
 * that every caller shares. Text answers pass through clamp_reason_text before they leave, and the
 * cpuinfo and uname text also pass through utf8_lossy.
 */
#include "diagnostics/host_facts.hpp"

#include "diagnostics/diag_fs.hpp"
#include "diagnostics/diag_text.hpp"
#include "lib/text.hpp"
#include "platform/capture/linux/drm_adapters.hpp"

#include <ctime>
#include <filesystem>
#include <sys/utsname.h>
#include <unistd.h>

namespace mz::diagnostics {

namespace {

// The value of the first "<key>\t: value" line of /proc/cpuinfo.
std::optional<std::string> cpuinfo_value(const std::string& cpuinfo, std::string_view key)
{
    // Walks the text one line at a time. A last line without a line feed ends at the text's end,
    // and start then moves past size, which stops the loop. A line that has the key but an empty
    // value is skipped, so a later line with the same key can still answer. Example: "model
    // name\t: Intel X" trims its key half to "model name" and its value to "Intel X".
    std::size_t start = 0;
    while (start < cpuinfo.size()) {
        auto end = cpuinfo.find('\n', start);
        if (end == std::string::npos)
            end = cpuinfo.size();
        std::string_view line(cpuinfo.data() + start, end - start);
        start = end + 1;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || trim_unicode_whitespace(line.substr(0, colon)) != key)
            continue;
        auto value = trim_unicode_whitespace(line.substr(colon + 1));
        if (!value.empty())
            return clamp_reason_text(utf8_lossy(value));
    }
    return std::nullopt;
}

class LinuxHostFacts final : public HostFacts {
public:
    std::vector<std::string> gpu_names() override
    {
        namespace drm = platform::capture::linux_impl;
        std::vector<std::string> names;
        for (const auto& node : drm::list_render_nodes()) {
            auto description = drm::describe_render_node(node);
            // A node we may not open is still an adapter of the host.
            names.push_back(clamp_reason_text(description ? description->description
                                                          : "drm (" + std::filesystem::path(node).filename().string() + ")"));
        }
        return names;
    }

    std::optional<std::string> host_version() override
    {
        struct utsname u {};
        if (::uname(&u) != 0)
            return std::nullopt;
        return clamp_reason_text(utf8_lossy(std::string(u.sysname) + " " + u.release));
    }

    std::optional<std::string> processor_identifier() override
    {
        auto cpuinfo = read_whole_file("/proc/cpuinfo");
        if (!cpuinfo)
            return std::nullopt;
        // x86 names the model; other architectures name the hardware or the processor.
        for (auto key : { "model name", "Hardware", "Processor", "cpu model" }) {
            if (auto value = cpuinfo_value(*cpuinfo, key))
                return value;
        }
        return std::nullopt;
    }

    std::optional<std::string> processor_count() override
    {
        // sysconf returns -1 on failure. Any count of zero or less gives no answer rather than the
        // text "0".
        const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (count <= 0)
            return std::nullopt;
        return std::to_string(count);
    }

    std::optional<std::int64_t> utc_offset_ms() override
    {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        if (!::localtime_r(&now, &local))
            return std::nullopt;
        // tm_gmtoff is in seconds east of UTC for this instant, so a zone two hours ahead gives
        // 7200 here and 7200000 as the result.
        return std::int64_t(local.tm_gmtoff) * 1000;
    }
};

} // namespace

HostFacts& system_host_facts()
{
    // A function-local static is built once, on the first call, with initialisation that the
    // language makes thread-safe. It holds no state, so concurrent calls share nothing mutable.
    static LinuxHostFacts facts;
    return facts;
}

// The architecture is chosen at compile time from the compiler's predefined macros, so only one of
// these returns exists in any build.
const char* build_target_arch()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

} // namespace mz::diagnostics
