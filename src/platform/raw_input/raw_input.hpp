#pragma once
// Raw mouse input delivered whether or not our windows have the focus.
//
// A RawInputSource is opened on the thread that reads it (the raw-input pump) and used only there,
// except for its Waker, which any thread may use to cut the pump's wait short. On Linux the source is
// an XInput2 raw-event selection on the root window for all master devices, read through XCB; the
// wait is poll(2) on the X connection plus an eventfd for wake-ups.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace mz::platform {

// Button transitions of one raw mouse event, in the order the pump applies them. The values follow
// the usual raw-mouse flag layout so the recorded stream means the same on every platform.
enum RawButtonFlag : std::uint16_t {
    RawLeftDown = 0x0001,
    RawLeftUp = 0x0002,
    RawRightDown = 0x0004,
    RawRightUp = 0x0008,
    RawMiddleDown = 0x0010,
    RawMiddleUp = 0x0020,
};

struct RawMouseEvent {
    std::int32_t dx = 0; // device units, untransformed (no pointer acceleration)
    std::int32_t dy = 0;
    std::uint16_t button_flags = 0; // RawButtonFlag bits
};

// One item read from the source: a mouse event, or an event whose data could not be read.
struct RawInputItem {
    enum class Kind { Mouse, DataFailed };
    Kind kind = Kind::Mouse;
    RawMouseEvent mouse;
    std::string failure; // DataFailed: what went wrong (for diagnostics only)
};

// Cuts a RawInputSource::wait short. Thread-safe; a wake while nobody waits makes the next wait return
// at once. Outlives the source when shared.
class RawInputWaker {
public:
    virtual ~RawInputWaker() = default;
    virtual void wake() = 0;
};

class RawInputSource {
public:
    virtual ~RawInputSource() = default; // removes the selection and closes the connection
    // Waits up to `timeout` for input or a wake; what ended the wait is not reported.
    virtual void wait(std::chrono::milliseconds timeout) = 0;
    // Removes every queued item and hands each to `sink`, in arrival order. Never blocks.
    virtual void drain(const std::function<void(const RawInputItem&)>& sink) = 0;
    virtual std::shared_ptr<RawInputWaker> waker() = 0;
};

// Why a source could not be opened. Registration means the raw-event selection itself failed (the
// peer of a refused raw-input device registration); Setup is any earlier step.
struct RawInputOpenError {
    enum class Kind { Setup, Registration };
    Kind kind = Kind::Setup;
    std::string text;
};

class RawInputBackend {
public:
    virtual ~RawInputBackend() = default;
    virtual std::expected<std::unique_ptr<RawInputSource>, RawInputOpenError> open() = 0;
};

// The real backend (X11 through XCB, display from $DISPLAY).
RawInputBackend& system_raw_input_backend();

} // namespace mz::platform
