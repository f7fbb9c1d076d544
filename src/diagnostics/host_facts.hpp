#pragma once
// What the diagnostics report says about the host. The Linux implementation reads the kernel's own
// facts (uname, /proc/cpuinfo, the online processor count, DRM render nodes, the local time zone);
// tests pass a scripted one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mz::diagnostics {

class HostFacts {
public:
    virtual ~HostFacts() = default;
    // Display adapter names; empty without a render node.
    virtual std::vector<std::string> gpu_names() = 0;
    // "Linux <release>".
    virtual std::optional<std::string> host_version() = 0;
    // The processor's model name.
    virtual std::optional<std::string> processor_identifier() = 0;
    // The number of logical processors as decimal text.
    virtual std::optional<std::string> processor_count() = 0;
    // Milliseconds local time is ahead of UTC now (east of Greenwich positive).
    virtual std::optional<std::int64_t> utc_offset_ms() = 0;
};

// The running system's facts. Thread-safe; reads everything afresh on each call.
HostFacts& system_host_facts();

// The architecture the program was built for ("x86_64", "aarch64", ...).
const char* build_target_arch();

} // namespace mz::diagnostics
