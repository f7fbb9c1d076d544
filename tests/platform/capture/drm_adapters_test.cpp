/*
 * Tests the Linux DRM helpers: listing keeps only the renderD entries of a directory, sorted by
 * name, and gives an empty list for a missing directory. Describing or opening a missing node
 * fails as file-not-found or Failed. The software device still reports an adapter identity.
 */
#include "fakes/temp_dir.hpp"
#include "platform/capture/linux/drm_adapters.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace mz;
namespace cap = mz::platform::capture;

TEST(DrmAdapters, OnlyRenderNodesCountAsAdaptersInNameOrder)
{
    fakes::TempDir dri;
    // The entries are created out of order and mixed with card0 and by-path, so the result shows
    // both the filter and the sort.
    for (const char* name : { "renderD129", "card0", "renderD128", "by-path" })
        std::ofstream(dri.path() / name) << "";
    const auto nodes = cap::linux_impl::list_render_nodes(dri.path().string());
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0], (dri.path() / "renderD128").string());
    EXPECT_EQ(nodes[1], (dri.path() / "renderD129").string());
    EXPECT_TRUE(cap::linux_impl::list_render_nodes((dri.path() / "missing").string()).empty());
}

TEST(DrmAdapters, AMissingNodeIsAFileNotFoundFailure)
{
    auto described = cap::linux_impl::describe_render_node("/nonexistent/renderD128");
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error().code, cap::kCodeFileNotFound);
    auto device = cap::linux_impl::open_render_node_device("/nonexistent/renderD128");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind, cap::DeviceError::Kind::Failed);
}

TEST(DrmAdapters, TheSoftwareDeviceStillAnswersAnIdentity)
{
    auto device = cap::linux_impl::make_software_device();
    auto adapter = device->adapter();
    ASSERT_TRUE(adapter);
    EXPECT_TRUE(adapter->software);
    EXPECT_EQ(adapter->dedicated_video_memory, 0u);
    EXPECT_TRUE(adapter->render_node.empty());
    EXPECT_FALSE(adapter->description.empty());
}
