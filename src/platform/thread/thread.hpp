#pragma once
// Scheduling facilities for the calling thread, and the desktop's realtime broker.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mz::platform {

// Names the calling thread; the kernel keeps at most 15 bytes, so longer names are cut there.
void set_current_thread_name(std::string_view name);

// The kernel's id of the calling thread (what the broker and setpriority take).
std::uint64_t current_thread_id();

// The calling thread's nice level.
int current_thread_nice_level();

// The desktop's realtime broker: the service audio servers use to lift a thread of an unprivileged
// process, within limits the broker sets itself. On Linux it is RealtimeKit on the system bus; with no
// bus or no broker every call fails with a text saying why. Safe to call from any thread.
class RealtimeBroker {
public:
    virtual ~RealtimeBroker() = default;
    // The lowest nice level the broker hands out (its MinNiceLevel).
    virtual std::expected<int, std::string> min_nice_level() = 0;
    // Gives thread `thread_id` of this process the nice level `nice` (MakeThreadHighPriority).
    virtual std::expected<void, std::string> make_thread_high_priority(std::uint64_t thread_id, int nice) = 0;
};

// The process-wide broker (RealtimeKit over GDBus).
RealtimeBroker& system_realtime_broker();

// A broker of its own, with its own bus connection made at first use (tests point the system bus
// address elsewhere first).
std::unique_ptr<RealtimeBroker> new_realtime_kit_broker();

} // namespace mz::platform
