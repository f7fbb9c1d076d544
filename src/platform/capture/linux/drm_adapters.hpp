#pragma once
// DRM render nodes as capture adapters (the enumerated hardware adapters of adapter retry).
#include "platform/capture/capture.hpp"

#include <memory>
#include <string>
#include <vector>

namespace mz::platform::capture::linux_impl {

// Render nodes under `dri_dir` (normally /dev/dri), sorted by name.
std::vector<std::string> list_render_nodes(const std::string& dri_dir = "/dev/dri");

// Reads a node's facts through libdrm and sysfs. The LUID is the node's device number
// (high = major, low = minor); video memory is the driver's VRAM size or, failing that, the largest PCI
// memory region; 0 for a node without a PCI device (virtual nodes count as no-driver adapters).
std::expected<AdapterDescription, CaptureError> describe_render_node(const std::string& node);

// One adapter per render node.
std::vector<std::unique_ptr<Adapter>> enumerate_render_node_adapters();

// The device the X server captures through when no usable GPU exists.
std::shared_ptr<CaptureDevice> make_software_device();

// A device bound to an opened render node.
std::expected<std::shared_ptr<CaptureDevice>, DeviceError> open_render_node_device(const std::string& node);

} // namespace mz::platform::capture::linux_impl
