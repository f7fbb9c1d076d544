/*
 * Builds the Linux adapter side of the capture seam from DRM render nodes. list_render_nodes finds
 * renderD* entries, and describe_render_node opens one and fills an AdapterDescription from stat,
 * the DRM version and device queries, and sysfs. open_render_node_device keeps a node open as a
 * CaptureDevice. RenderNodeAdapter hands each step to these functions, so description and
 * create_device each open the node afresh. SoftwareDevice gives a fixed software description for
 * machines without a node.
 */
#include "platform/capture/linux/drm_adapters.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xf86drm.h>

namespace mz::platform::capture::linux_impl {

namespace {

// Closes the descriptor when it goes out of scope; copying is deleted so that two owners never
// close the same number.
class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A missing file or a non-number reads as 0, which callers take as unknown.
std::uint64_t read_u64(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::uint64_t value = 0;
    in >> value;
    return in ? value : 0;
}

// Largest memory BAR of the PCI device: the VRAM aperture on discrete GPUs.
std::uint64_t largest_pci_region(const std::filesystem::path& device_dir)
{
    // Each line holds start, end and flags in hex. Lines with end <= start are skipped, and the
    // size is inclusive: start 0xe0000000 and end 0xefffffff give 256 MiB.
    std::ifstream in(device_dir / "resource");
    std::string line;
    std::uint64_t largest = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint64_t start = 0, end = 0, flags = 0;
        fields >> std::hex >> start >> end >> flags;
        if (fields && end > start && (flags & 0x200)) // IORESOURCE_MEM
            largest = std::max(largest, end - start + 1);
    }
    return largest;
}

class RenderNodeDevice final : public CaptureDevice {
public:
    RenderNodeDevice(std::string node, int fd)
        : m_node(std::move(node))
        , m_fd(fd)
    {
    }
    // The node is described by its path on each call, which opens it again, rather than through
    // the held descriptor.
    std::expected<AdapterDescription, CaptureError> adapter() const override { return describe_render_node(m_node); }

private:
    std::string m_node;
    Fd m_fd; // keeps the node open for the device's life
};

class SoftwareDevice final : public CaptureDevice {
public:
    std::expected<AdapterDescription, CaptureError> adapter() const override
    {
        AdapterDescription d;
        // Without a node, the luid, vendor and device stay zero and render_node stays empty; the
        // software flag sends encoding down the software path.
        d.description = "X11 server capture (no DRM render node)";
        d.software = true;
        return d;
    }
};

class RenderNodeAdapter final : public Adapter {
public:
    explicit RenderNodeAdapter(std::string node)
        : m_node(std::move(node))
    {
    }
    std::expected<AdapterDescription, CaptureError> description() override { return describe_render_node(m_node); }
    // There is nothing to convert here, so the IDXGIAdapter cast step always succeeds.
    std::expected<void, CaptureError> cast() override { return {}; }
    std::expected<std::shared_ptr<CaptureDevice>, DeviceError> create_device() override
    {
        return open_render_node_device(m_node);
    }

private:
    std::string m_node;
};

} // namespace

std::vector<std::string> list_render_nodes(const std::string& dri_dir)
{
    std::vector<std::string> nodes;
    std::error_code ec;
    // If the directory cannot be read, ec is set and the list comes back empty instead of
    // throwing; rfind at position 0 is a prefix test.
    for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec)) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0)
            nodes.push_back(entry.path().string());
    }
    // Sorting keeps enumeration order stable from run to run, for example renderD128 before
    // renderD129.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

std::expected<AdapterDescription, CaptureError> describe_render_node(const std::string& node)
{
    // The luid carries the node's major number in high and its minor number in low, so two nodes
    // never share one.
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0)
        return std::unexpected(error_from_errno(errno));
    Fd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(error_from_errno(errno));
    AdapterDescription d;
    d.render_node = node;
    d.luid.high = static_cast<std::int32_t>(major(st.st_rdev));
    d.luid.low = static_cast<std::uint32_t>(minor(st.st_rdev));
    std::string driver = "drm";
    // Without a version or a driver name the description stays, for example, "drm (renderD128)".
    if (drmVersionPtr version = drmGetVersion(fd.get())) {
        if (version->name)
            driver = version->name;
        drmFreeVersion(version);
    }
    d.description = driver + " (" + std::filesystem::path(node).filename().string() + ")";
    drmDevicePtr device = nullptr;
    // Vendor, device and memory are filled only for PCI devices; other bus types keep zeros.
    if (drmGetDevice2(fd.get(), 0, &device) == 0 && device) {
        if (device->bustype == DRM_BUS_PCI && device->deviceinfo.pci) {
            d.vendor_id = device->deviceinfo.pci->vendor_id;
            d.device_id = device->deviceinfo.pci->device_id;
            const auto device_dir = std::filesystem::path("/sys/class/drm") / std::filesystem::path(node).filename() / "device";
            // When mem_info_vram_total is absent or 0, the largest memory region of the PCI device
            // stands in.
            d.dedicated_video_memory = read_u64(device_dir / "mem_info_vram_total");
            if (d.dedicated_video_memory == 0)
                d.dedicated_video_memory = largest_pci_region(device_dir);
        }
        drmFreeDevice(&device);
    }
    return d;
}

std::vector<std::unique_ptr<Adapter>> enumerate_render_node_adapters()
{
    std::vector<std::unique_ptr<Adapter>> out;
    for (auto& node : list_render_nodes())
        out.push_back(std::make_unique<RenderNodeAdapter>(std::move(node)));
    return out;
}

std::shared_ptr<CaptureDevice> make_software_device()
{
    return std::make_shared<SoftwareDevice>();
}

std::expected<std::shared_ptr<CaptureDevice>, DeviceError> open_render_node_device(const std::string& node)
{
    // The descriptor passes to RenderNodeDevice, whose Fd member closes it when the last shared
    // owner drops the device.
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(DeviceError { DeviceError::Kind::Failed, error_from_errno(errno) });
    return std::make_shared<RenderNodeDevice>(node, fd);
}

} // namespace mz::platform::capture::linux_impl
