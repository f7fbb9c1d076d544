#pragma once
// Window capture platform seam: capture devices and adapters, one window's capture session, and the
// frames it delivers. Window capture (src/window_capture/) drives it; the Linux implementation lives in
// linux/ (X11 through XCB Composite + Damage + MIT-SHM, DRM render nodes as adapters), the test fake in
// tests/fakes/capture_fake.*.
//
// Seam note (for both sides):
//  - Errors carry a 32-bit code in the Windows form that the adapter-retry rule reads, and the system's
//    own text. `describe()` writes them as "text (0x80070057)", or the code alone without text.
//    Map failures with error_from_errno / error_from_x_error (invalid argument -> 0x80070057 etc.).
//  - Step names (kStep*) are part of the wire: they appear in failure texts and in the adapter attempts
//    of the status record, and the retry rule compares them byte for byte. Report the step whose
//    platform operation failed (on X11: "CreateForWindow" = looking the window up, "capture item size"
//    = its geometry, "Direct3D11CaptureFramePool::CreateFreeThreaded" = MIT-SHM and the first choice of
//    where pixels come from (an unviewable window fails here), "CreateCaptureSession" = the damage
//    object).
//  - The default device never needs a GPU (the X server itself captures); on a machine without
//    /dev/dri it is a software device whose adapter still answers an identity, so encoding runs on the
//    software path. Enumerated adapters are the DRM render nodes; none means an empty list.
//  - Frames: the session calls the frame-arrived handler on the source's own thread (never the
//    worker's). The handler takes frames with FramePool::try_get_next_frame; a frame first carries only
//    its content size and time. Pixels are copied only at CaptureFrame::make_agile, into one of a small
//    pool of buffers sized to the window content, so a frame that pacing drops costs no copy. A pool with
//    no free buffer answers AgileError::NoFreeBuffer, which the handler counts as back-pressure; so
//    does a frame whose window has no content to give any more (unmapped or gone before the copy).
//    Releasing a frame (destroying its pointer, on any thread) returns its buffer to the pool.
//  - All objects may be destroyed on the worker thread; the session's close() guarantees that the
//    handler is not running and is never called again once it returns.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mz::platform::capture {

// Frames holding pixels at once (queued for the worker or being encoded): what pacing needs to ride
// out a slow encode. A frame past it answers NoFreeBuffer instead of growing the pool (a 1080p buffer
// is 8 MB).
inline constexpr std::size_t kFramePoolBuffers = 6;

// Codes in the Windows form (the retry rule and diagnostics compare them).
inline constexpr std::uint32_t kCodeInvalidArg = 0x80070057; // E_INVALIDARG
inline constexpr std::uint32_t kCodeStatusInvalidParameter = 0xC000000D; // STATUS_INVALID_PARAMETER
inline constexpr std::uint32_t kCodePointer = 0x80004003; // E_POINTER: a cast gave no object
inline constexpr std::uint32_t kCodeNoInterface = 0x80004002; // E_NOINTERFACE
inline constexpr std::uint32_t kCodeFail = 0x80004005; // E_FAIL
inline constexpr std::uint32_t kCodeNotImpl = 0x80004001; // E_NOTIMPL
inline constexpr std::uint32_t kCodeOutOfMemory = 0x8007000E; // E_OUTOFMEMORY
inline constexpr std::uint32_t kCodeAccessDenied = 0x80070005; // E_ACCESSDENIED
inline constexpr std::uint32_t kCodeFileNotFound = 0x80070002; // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
inline constexpr std::uint32_t kCodeInvalidHandle = 0x80070006; // E_HANDLE
inline constexpr std::uint32_t kCodeInvalidWindowHandle = 0x80070578; // HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE)
inline constexpr std::uint32_t kCodeBusy = 0x800700AA; // HRESULT_FROM_WIN32(ERROR_BUSY)
inline constexpr std::uint32_t kCodeUnsupported = 0x887A0004; // DXGI_ERROR_UNSUPPORTED
inline constexpr std::uint32_t kCodeNotFound = 0x887A0002; // DXGI_ERROR_NOT_FOUND
inline constexpr std::uint32_t kCodeDeviceRemoved = 0x887A0005; // DXGI_ERROR_DEVICE_REMOVED

// A failed platform call.
struct CaptureError {
    std::uint32_t code = kCodeFail;
    std::string text; // the system's message, may be empty

    // "text (0xXXXXXXXX)" with eight upper-case hex digits, or "0xXXXXXXXX" when there is no text.
    std::string describe() const;
    bool operator==(const CaptureError&) const = default;
};

// "0x" and eight upper-case hex digits.
std::string format_code(std::uint32_t code);

// errno -> code: EINVAL 0x80070057, ENOMEM 0x8007000E, EACCES/EPERM 0x80070005, ENOENT 0x80070002,
// EBADF 0x80070006, EBUSY 0x800700AA, ENOSYS/EOPNOTSUPP 0x80004001, ENODEV/ENXIO 0x887A0004,
// anything else 0x80004005; the text is strerror's.
CaptureError error_from_errno(int err);

// X11 protocol error (error_code of an xcb_generic_error_t) -> code: BadValue/BadMatch/BadLength
// 0x80070057, BadWindow/BadDrawable 0x80070578, BadPixmap/BadGC/BadIDChoice 0x80070006, BadAlloc
// 0x8007000E, BadAccess 0x80070005, BadImplementation/others 0x80004005. `text` names the request.
CaptureError error_from_x_error(std::uint8_t x_error_code, std::string_view request);

// Step names of a capture session and of adapter retry (verbatim; see the note above).
inline constexpr std::string_view kStepDxgiDeviceCast = "IDXGIDevice cast";
inline constexpr std::string_view kStepCreateWinrtDevice = "CreateDirect3D11DeviceFromDXGIDevice";
inline constexpr std::string_view kStepDirect3DDeviceCast = "IDirect3DDevice cast";
inline constexpr std::string_view kStepItemFactory = "GraphicsCaptureItem factory";
inline constexpr std::string_view kStepCreateForWindow = "CreateForWindow";
inline constexpr std::string_view kStepItemSize = "capture item size";
inline constexpr std::string_view kStepWindowSizeCheck = "capture window size check";
inline constexpr std::string_view kStepCreateFramePool = "Direct3D11CaptureFramePool::CreateFreeThreaded";
inline constexpr std::string_view kStepCreateCaptureSession = "CreateCaptureSession";
inline constexpr std::string_view kStepGetDesc1 = "GetDesc1";
inline constexpr std::string_view kStepSkip = "skip";
inline constexpr std::string_view kStepAdapterCast = "IDXGIAdapter cast";
inline constexpr std::string_view kStepCreateDevice = "D3D11CreateDevice";

// Native handle of the game window (an X11 window id on Linux); 0 is the null handle.
using WindowHandle = std::uint64_t;

// Locally unique adapter identifier.
struct AdapterLuid {
    std::uint32_t low = 0;
    std::int32_t high = 0;
    bool operator==(const AdapterLuid&) const = default;
};

// What an adapter says about itself (DXGI_ADAPTER_DESC1).
struct AdapterDescription {
    std::string description; // UTF-8, trailing NULs removed
    AdapterLuid luid;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint64_t dedicated_video_memory = 0; // bytes
    bool software = false; // the software flag (value 2) is set
    // Where a hardware encoder may open this adapter (a DRM render node such as /dev/dri/renderD128);
    // empty for a software adapter.
    std::string render_node;
};

// A capture device (the device and its immediate context together).
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // The adapter the device runs on; the encoders' adapter lookup reads it. Always answers on the
    // default device, also without a GPU (a software description with a non-empty name).
    virtual std::expected<AdapterDescription, CaptureError> adapter() const = 0;
};

// Why a device could not be made.
struct DeviceError {
    enum class Kind { Failed, NoDevice, NoContext };
    Kind kind = Kind::Failed;
    CaptureError error; // meaningful for Failed
};

// One enumerated adapter.
class Adapter {
public:
    virtual ~Adapter() = default;
    virtual std::expected<AdapterDescription, CaptureError> description() = 0; // step GetDesc1
    virtual std::expected<void, CaptureError> cast() = 0; // step IDXGIAdapter cast
    virtual std::expected<std::shared_ptr<CaptureDevice>, DeviceError> create_device() = 0; // D3D11CreateDevice
};

// Pixels of a frame, BGRA8, top row first. Valid while the frame is alive.
struct FrameSurface {
    const std::uint8_t* data = nullptr;
    std::uint32_t stride = 0; // bytes per row, at least width * 4
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const FrameSize&) const = default;
};

// Why a frame could not be readied for the worker's thread.
struct AgileError {
    enum class Kind { NoFreeBuffer, Failed };
    Kind kind = Kind::Failed;
    CaptureError error; // meaningful for Failed
};

// One owned captured frame. Destroying it releases the frame (and its buffer) on any thread.
class CaptureFrame {
public:
    virtual ~CaptureFrame() = default;
    virtual FrameSize content_size() const = 0;
    // Capture time in 100-ns units on the monotonic clock (CLOCK_MONOTONIC ns / 100).
    virtual std::int64_t system_relative_time_100ns() const = 0;
    // Copies the pixels into a pool buffer so the frame can move to another thread. Called once, on the
    // source's thread, only for frames that are handed on.
    virtual std::expected<void, AgileError> make_agile() = 0;
    // The pixels; fails (GPU-conversion kind at the caller) before make_agile succeeded.
    virtual std::expected<FrameSurface, CaptureError> surface() const = 0;
};
using CaptureFramePtr = std::unique_ptr<CaptureFrame>;

// The frames a session has ready. Used only inside the frame-arrived handler.
class FramePool {
public:
    virtual ~FramePool() = default;
    // The newest frame, or nullptr when none is waiting.
    virtual std::expected<CaptureFramePtr, CaptureError> try_get_next_frame() = 0;
    // The handler will want the window's content at `time_100ns` (capture clock), whether or not it
    // took this frame: a source that tracks damage offers a frame by then even when nothing new was
    // drawn, so the newest content is what gets copied when it is wanted. A later frame's answer
    // replaces the time; no call means nothing is wanted until new damage.
    virtual void offer_again_at(std::int64_t /*time_100ns*/) { }
};

// Called on the source's thread for each new frame. The result goes back to the source, which only
// logs a failure.
using FrameArrivedHandler = std::function<std::expected<void, CaptureError>(FramePool&)>;

// A failed session step: its name and a platform failure, or a message (only the size check).
struct CaptureSessionError {
    std::string step;
    std::variant<CaptureError, std::string> failure;

    // The error text of the failure: describe() of the platform error, or the message.
    std::string detail() const;
};

// One window's capture on one device.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // The capture item's size when the session was opened; both at least 1.
    virtual FrameSize item_size() const = 0;
    // Registers the one frame handler (FrameArrived); returns a token for unregister.
    virtual std::expected<std::uint64_t, CaptureError> register_frame_handler(FrameArrivedHandler handler) = 0;
    virtual void unregister_frame_handler(std::uint64_t token) = 0;
    virtual std::expected<void, CaptureError> start_capture() = 0;
    // Teardown: closes the session, then the pool. After close() returns the handler is not running
    // and is never called again. Idempotent.
    virtual void close() = 0;
    virtual void close_pool() = 0;
};

// The facility.
class CapturePlatform {
public:
    virtual ~CapturePlatform() = default;
    // GraphicsCaptureSession::IsSupported.
    virtual std::expected<bool, CaptureError> is_supported() = 0;
    // The default adapter's device (hardware driver type); see the note on GPU-less machines.
    virtual std::expected<std::shared_ptr<CaptureDevice>, DeviceError> create_default_device() = 0;
    // CreateDXGIFactory1 and EnumAdapters1 together: every adapter in enumeration order.
    virtual std::expected<std::vector<std::unique_ptr<Adapter>>, CaptureError> enumerate_adapters() = 0;
    // The capture session steps, in order, for `window` on `device`.
    virtual std::expected<std::unique_ptr<CaptureSession>, CaptureSessionError>
    open_capture_session(const std::shared_ptr<CaptureDevice>& device, WindowHandle window) = 0;
};

// The process-wide real facility (X11 on Linux).
CapturePlatform& system_capture_platform();

} // namespace mz::platform::capture
