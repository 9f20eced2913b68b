/*
 * Checks the listing of graphics cards, cameras and monitors on Linux against made-up folders
 * instead of the real machine. fake_card builds the sysfs entries for GPUs, empty files serve as
 * video nodes, and a query function passed in answers for the camera driver. The last test feeds
 * all of it, with a private X server, to linux_gpu_inventory and then takes one source away at a
 * time to see that the others are still listed.
 */
#include "platform/inventory.hpp"

#include "platform/linux/devices.hpp"
#include "platform/x_server.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <map>

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using vl::test::TempDir;
using vl::test::write_file;

// AMD is known under two vendor ids. An id that is not in the table gives Other, while no id at
// all gives Software.
TEST(Inventory, VendorTable)
{
    EXPECT_EQ(vendor_from_pci(0x10DE), GpuVendor::Nvidia);
    EXPECT_EQ(vendor_from_pci(0x1002), GpuVendor::Amd);
    EXPECT_EQ(vendor_from_pci(0x1022), GpuVendor::Amd);
    EXPECT_EQ(vendor_from_pci(0x8086), GpuVendor::Intel);
    EXPECT_EQ(vendor_from_pci(0x1AF4), GpuVendor::Other);
    EXPECT_EQ(vendor_from_pci(std::nullopt), GpuVendor::Software);
}

TEST(Inventory, BestGpuScoring)
{
    auto gpu = [](GpuVendor vendor, uint64_t vram) { return GpuInfo {"", 0, vram, vendor, ""}; };
    // Neither vendor nor memory decides alone: Nvidia with 0 beats Intel with 60000, but Other
    // with 200000 beats Nvidia with 0. On equal scores the later card wins. An empty list also
    // gives 0, so a caller must check for an empty list before using the index.
    struct Case {
        std::vector<GpuInfo> gpus;
        size_t best;
    } cases[] = {
        {{}, 0},
        {{gpu(GpuVendor::Intel, 128), gpu(GpuVendor::Nvidia, 8192)}, 1},
        {{gpu(GpuVendor::Amd, 4096), gpu(GpuVendor::Amd, 4096)}, 1},
        {{gpu(GpuVendor::Nvidia, 0), gpu(GpuVendor::Intel, 60000)}, 0},
        {{gpu(GpuVendor::Other, 200000), gpu(GpuVendor::Nvidia, 0)}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_best_gpu(c.gpus), c.best) << c.gpus.size();
}

// A fake sysfs tree: drm cards with PCI ids, memory and render nodes.
void fake_card(const fs::path& sysfs, const std::string& name, std::optional<std::string> vendor, std::string device,
               std::optional<std::string> vram = std::nullopt, std::optional<std::string> render = std::nullopt)
{
    // An optional value left out writes no file, which is how a card without vendor, memory or
    // render node is made.
    const fs::path dir = sysfs / "class" / "drm" / name / "device";
    fs::create_directories(dir);
    if (vendor)
        write_file(dir / "vendor", *vendor + "\n");
    write_file(dir / "device", device + "\n");
    if (vram)
        write_file(dir / "mem_info_vram_total", *vram + "\n");
    // The render node's name is read from a folder entry below the device, not from the contents
    // of a file.
    if (render)
        fs::create_directories(dir / "drm" / *render);
}

TEST(Inventory, GpusFromDrmCards)
{
    TempDir root;
    const fs::path sysfs = root / "sys";
    fake_card(sysfs, "card0", "0x8086", "0x9a49", std::nullopt, "renderD128");
    // A connector of card0 with the same ids; counting it would list the GPU twice.
    fake_card(sysfs, "card0-HDMI-A-1", "0x8086", "0x9a49");
    fake_card(sysfs, "card1", std::nullopt, "0x0000"); // no PCI vendor: a software adapter
    fake_card(sysfs, "card2", "0x1002", "0x73bf", "17163091968", "renderD129");
    // Made before card3 and sorting ahead of card2 as text, so the expected order 0, 2, 3, 10
    // holds only when the card numbers are compared as numbers.
    fake_card(sysfs, "card10", "0x10de", "0x2484");
    fake_card(sysfs, "card3", "0x1af4", "0x1050");
    fs::create_directories(sysfs / "class" / "drm" / "renderD128");
    write_file(sysfs / "class" / "drm" / "version", "drm 1.1.0\n");

    auto gpus = list_gpus(sysfs, "/dev");
    ASSERT_EQ(gpus.size(), 4u);
    EXPECT_EQ(gpus[0].name, "Intel GPU 0x9a49");
    EXPECT_EQ(gpus[0].vendor, GpuVendor::Intel);
    EXPECT_EQ(gpus[0].vram_mb, 0u);
    EXPECT_EQ(gpus[0].render_node, "/dev/dri/renderD128");
    EXPECT_EQ(gpus[1].name, "AMD GPU 0x73bf");
    // 17163091968 bytes / 1048576 = 16368 MB.
    EXPECT_EQ(gpus[1].vram_mb, 16368u);
    EXPECT_EQ(gpus[1].render_node, "/dev/dri/renderD129");
    // Without a known vendor name, both ids go into the label.
    EXPECT_EQ(gpus[2].name, "GPU 0x1af4:0x1050");
    EXPECT_EQ(gpus[2].vendor, GpuVendor::Other);
    EXPECT_EQ(gpus[3].name, "NVIDIA GPU 0x2484");
    EXPECT_EQ(gpus[3].render_node, "");
    // The index is the position in the result, not the card number: card3 has index 2 because
    // card1 was skipped.
    for (size_t i = 0; i < gpus.size(); ++i)
        EXPECT_EQ(gpus[i].index, i);

    // Only a software adapter, or no drm folder at all: no GPU.
    TempDir soft;
    fake_card(soft / "sys", "card0", std::nullopt, "0x0000");
    EXPECT_TRUE(list_gpus(soft / "sys", "/dev").empty());
    EXPECT_TRUE(list_gpus(soft / "nothing", "/dev").empty());
}

TEST(Inventory, CamerasFromVideoNodes)
{
    TempDir root;
    const fs::path dev = root / "dev";
    fs::create_directories(dev);
    for (const char* name : {"video0", "video1", "video2", "video10", "video-extra", "media0"})
        write_file(dev / name, "");
    // video1 offers only metadata, so it must not be listed as a camera. video2 has no name and
    // video10 has a blank one, which are treated differently below.
    const std::map<std::string, std::optional<V4l2Caps>> answers {
        {"video0", V4l2Caps {V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, "  HD Webcam \n"}},
        {"video1", V4l2Caps {V4L2_CAP_META_CAPTURE, "HD Webcam"}},
        {"video2", V4l2Caps {V4L2_CAP_VIDEO_CAPTURE, std::nullopt}},
        {"video10", V4l2Caps {V4L2_CAP_VIDEO_CAPTURE, "   "}},
    };
    // Answers in place of the driver, looking the node up by its file name; nullopt means that the
    // node did not answer.
    auto query = [&](const fs::path& node) -> std::optional<V4l2Caps> {
        auto it = answers.find(node.filename().string());
        return it == answers.end() ? std::nullopt : it->second;
    };
    auto cameras = list_v4l2_nodes(dev, query);
    ASSERT_EQ(cameras.size(), 3u);
    EXPECT_EQ(cameras[0].name, "HD Webcam");
    EXPECT_EQ(cameras[0].node, dev / "video0");
    // A missing name is replaced by a made-up one, but a name of blanks is trimmed to "" and stays
    // empty.
    EXPECT_EQ(cameras[1].name, "Camara 2");
    EXPECT_EQ(cameras[1].node, dev / "video2");
    EXPECT_EQ(cameras[2].name, "");
    // video10 comes after video2, so nodes too are ordered by number.
    EXPECT_EQ(cameras[2].node, dev / "video10");

    // Plain files answer no driver query: no camera.
    EXPECT_TRUE(list_v4l2_nodes(dev).empty());
}

TEST(Inventory, WholeInventoryWithMonitorsAndNoCard)
{
    vl::test::PrivateXServer server("1280x720x24");
    ASSERT_FALSE(server.display().empty());
    TempDir root;
    fake_card(root / "sys", "card0", "0x10de", "0x2484", std::nullopt, "renderD128");
    fs::create_directories(root / "dev");
    // The node has to exist to be found; what it can do comes from query alone.
    write_file(root / "dev" / "video0", "");
    auto query = [](const fs::path&) {
        return std::optional<V4l2Caps>(V4l2Caps {V4L2_CAP_VIDEO_CAPTURE, "Cam"});
    };

    auto inventory = linux_gpu_inventory({root / "sys", root / "dev", server.display(), query});
    ASSERT_EQ(inventory.gpus.size(), 1u);
    EXPECT_EQ(inventory.best_gpu, 0u);
    EXPECT_EQ(inventory.gpus[0].render_node, (root / "dev" / "dri" / "renderD128").string());
    ASSERT_EQ(inventory.monitors.size(), 1u);
    EXPECT_EQ(inventory.monitors[0].label, "Monitor 1 (screen)");
    // The monitor is given the name of the only GPU, although the X server here does not run on
    // that card.
    EXPECT_EQ(inventory.monitors[0].adapter_name, "NVIDIA GPU 0x2484");
    ASSERT_EQ(inventory.cameras.size(), 1u);
    EXPECT_EQ(inventory.cameras[0].name, "Cam");
    EXPECT_EQ(inventory.cameras[0].index, 0u);

    // No DRM card: the monitors are listed all the same, with no adapter name.
    auto bare = linux_gpu_inventory({root / "none", root / "dev", server.display(), query});
    EXPECT_TRUE(bare.gpus.empty());
    // best_gpu is 0 here as well, so it is no proof that a GPU exists.
    EXPECT_EQ(bare.best_gpu, 0u);
    ASSERT_EQ(bare.monitors.size(), 1u);
    EXPECT_EQ(bare.monitors[0].adapter_name, "");
    EXPECT_EQ(bare.cameras.size(), 1u);

    // No X server: no monitors, the rest stays.
    auto headless = linux_gpu_inventory({root / "sys", root / "dev", ":4093", query});
    EXPECT_TRUE(headless.monitors.empty());
    EXPECT_EQ(headless.gpus.size(), 1u);
}

} // namespace
} // namespace vl::platform
