/*
 * Decides whether the game is running and which window to capture. probe_kovaak lists processes
 * and collects the ids of those whose names match the shipping or launcher executable. It then
 * walks the window list, in the lister's order, for the first unowned window of one of them that
 * is shown or minimised. kovaak_window_matches runs the whole probe again to confirm that a window
 * chosen earlier is still that window.
 */
#include "capture_coordinator/coordinator_internal.hpp"

#include "platform/processes/processes.hpp"
#include "platform/window_probe/window_probe.hpp"

#include <unordered_set>

namespace mz::capture_coordinator {

namespace {
constexpr std::string_view kShippingName = "FPSAimTrainer-Win64-Shipping.exe";
constexpr std::string_view kLauncherName = "FPSAimTrainer.exe";
} // namespace

std::expected<ProbeResult, std::string> probe_kovaak(platform::ProcessLister& processes, platform::WindowLister& windows)
{
    auto snapshot = processes.list();
    if (!snapshot)
        return std::unexpected(std::string("kovaak_process_probe_failed"));
    std::unordered_set<std::int64_t> ids;
    for (const auto& p : *snapshot) {
        // The length test first limits a match to names exactly as long as the executable's name,
        // whatever process_name_matches would accept on its own.
        if ((p.name.size() == kShippingName.size() && platform::process_name_matches(p.name, kShippingName))
            || (p.name.size() == kLauncherName.size() && platform::process_name_matches(p.name, kLauncherName)))
            ids.insert(p.pid);
    }
    // No matching process gives a value-initialised ProbeResult, which callers read as the game
    // not being present.
    if (ids.empty())
        return ProbeResult {};
    // The game is present, but no window is known until the scan below picks one.
    ProbeResult result { true, std::nullopt };
    // The topmost unowned top-level window of any matching process, shown or minimised (a window that is
    // merely unmapped, never shown, is not the game's); a failed listing chooses none.
    if (auto list = windows.list()) {
        for (const auto& w : *list) {
            if (!(w.visible || w.minimized) || w.owned || !w.pid)
                continue;
            if (ids.contains(*w.pid)) {
                result.window = w.id;
                // Minimised is recorded only when the window passed the filter by being minimised
                // rather than shown.
                result.minimized = !w.visible;
                break;
            }
        }
    }
    return result;
}

bool kovaak_window_matches(platform::ProcessLister& processes, platform::WindowLister& windows, std::uint64_t window)
{
    auto probe = probe_kovaak(processes, windows);
    // False when the probe fails, when the game is gone, or when the probe now picks a different
    // window or none.
    return probe && probe->present && probe->window == window;
}

} // namespace mz::capture_coordinator
