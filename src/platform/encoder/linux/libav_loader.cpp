// The facility's codec functions, loading the codec module on the first call (see libav_module.hpp).
#include "platform/encoder/linux/libav_module.hpp"

#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace mz::platform::encoder {
namespace {

// Beside the executable (the installed layout), else where the build put it (tests and benchmarks).
std::expected<const LibavModule*, std::string> load_module()
{
    // Candidates are tried in order, and the first one that loads and exports the entry wins. If
    // /proc/self/exe cannot be read, only the build path is tried.
    std::vector<std::string> candidates;
    std::error_code ec;
    if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec)
        candidates.push_back((exe.parent_path() / MZ_LIBAV_MODULE_NAME).string());
    candidates.push_back(MZ_LIBAV_MODULE_BUILD_PATH);
    std::string errors;
    for (const auto& path : candidates) {
        // RTLD_NOW resolves every symbol at load, so a missing codec library fails here rather
        // than at a later call. RTLD_LOCAL keeps the module's symbols from resolving later loads.
        if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            if (auto entry = reinterpret_cast<LibavModuleEntry>(::dlsym(handle, kLibavModuleEntry)))
                return entry();
            // A library that loads but lacks the entry is recorded, and the next candidate is
            // tried. All messages are joined with "; ".
            errors += std::string(errors.empty() ? "" : "; ") + path + ": no " + kLibavModuleEntry;
            continue;
        }
        // dlerror usually names the path and the cause; when it gives nothing, the path alone is
        // named.
        const char* why = ::dlerror();
        errors += std::string(errors.empty() ? "" : "; ") + (why ? why : path + ": cannot be loaded");
    }
    return std::unexpected("the H.264 codec module cannot be loaded (" + errors + ")");
}

const std::expected<const LibavModule*, std::string>& module()
{
    // A function-local static, so the load is tried once and safely across threads. A failure is
    // kept too, so later calls return the same error without trying again.
    static const auto loaded = load_module();
    return loaded;
}

} // namespace

std::expected<std::vector<EncoderCandidate>, std::string> enumerate_h264_encoders(EncoderClass encoder_class,
    const std::optional<std::string>& render_node)
{
    const auto& m = module();
    if (!m)
        return std::unexpected(m.error());
    return (*m)->enumerate_h264_encoders(encoder_class, render_node);
}

HardwareEncoderProbe system_hardware_encoder_probe()
{
    // If the load failed, the probe reports no render nodes, no VA-API encoding, vendor 0, and an
    // NVENC failure that carries the load error.
    if (const auto& m = module())
        return (*m)->system_hardware_encoder_probe();
    // Without the codec libraries no node encodes.
    HardwareEncoderProbe none;
    none.render_nodes = [] { return std::vector<std::string> {}; };
    none.vaapi_encodes_h264 = [](const std::string&) { return false; };
    none.nvenc_opens = []() -> std::expected<void, std::string> { return std::unexpected(module().error()); };
    none.vendor_id = [](const std::string&) { return std::uint32_t(0); };
    return none;
}

std::expected<std::unique_ptr<Mp4SinkWriter>, std::string> open_mp4_sink_writer(const std::string& path, std::uint32_t width,
    std::uint32_t height, std::uint32_t fps_num, std::uint32_t fps_den, std::uint32_t avg_bitrate)
{
    const auto& m = module();
    if (!m)
        return std::unexpected(m.error());
    return (*m)->open_mp4_sink_writer(path, width, height, fps_num, fps_den, avg_bitrate);
}

Nv12RectScaler::Nv12RectScaler() = default;

// A context exists only once scale() has run, so the module is loaded by then.
Nv12RectScaler::~Nv12RectScaler()
{
    if (m_context)
        (*module())->free_scaler_context(m_context);
}

std::expected<void, std::string> Nv12RectScaler::scale(const std::uint8_t* src, std::size_t src_stride, std::uint32_t src_width,
    std::uint32_t src_height, Nv12Surface& target, std::uint32_t dst_x, std::uint32_t dst_y, std::uint32_t dst_width,
    std::uint32_t dst_height)
{
    const auto& m = module();
    if (!m)
        return std::unexpected(m.error());
    // The context and scratch are passed by reference, so the module can create or replace the
    // cached context and reuse the buffer on later calls.
    return (*m)->scale_into_nv12(m_context, m_scratch, src, src_stride, src_width, src_height, target, dst_x, dst_y, dst_width,
        dst_height);
}

} // namespace mz::platform::encoder
