/*
 * Checks how the monitors of an X server are listed and how each gets the name of a graphics
 * adapter. The listing tests start their own Xvfb, connect to it and, where needed, define
 * monitors before asking for the list. The choice of adapter is also tested alone on plain data,
 * without a server. A last test covers a connection that cannot be made.
 */
#include "platform/linux/x11_monitors.hpp"

#include "platform/x_server.hpp"

#include <gtest/gtest.h>
#include <tuple>


namespace vl::platform {
namespace {

using vl::test::PrivateXServer;
using vl::test::set_monitor;

TEST(X11Monitors, XvfbScreenIsOneMonitor)
{
    PrivateXServer server("1280x720x24");
    ASSERT_FALSE(server.display().empty());
    auto conn = X11Connection::open(server.display().c_str());
    ASSERT_TRUE(conn) << conn.error().chain();

    // Without a list of GPUs, the adapter name stays empty.
    auto monitors = list_x11_monitors(*conn);
    ASSERT_TRUE(monitors) << monitors.error().chain();
    ASSERT_EQ(monitors->size(), 1u);
    const MonitorInfo& m = monitors->front();
    EXPECT_EQ(m.label, "Monitor 1 (screen)");
    EXPECT_EQ(m.adapter_name, "");
    EXPECT_EQ(m.index, 0u);
    EXPECT_EQ(m.width, 1280u);
    EXPECT_EQ(m.height, 720u);
    EXPECT_EQ(m.x, 0);
    EXPECT_EQ(m.y, 0);
}

TEST(X11Monitors, TwoMonitorsWithPositionsAndAdapter)
{
    PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    auto conn = X11Connection::open(server.display().c_str());
    ASSERT_TRUE(conn) << conn.error().chain();
    // IZQ claims the only output and so takes the place of the server's default monitor; without
    // that, the list would not hold just these two.
    for (auto [name, x] : {std::pair {"IZQ", 0}, std::pair {"DER", 960}}) {
        auto set = set_monitor(*conn, name, static_cast<int16_t>(x), 0, 960, 1080, x == 0);
        ASSERT_TRUE(set) << set.error().chain();
    }

    std::vector<GpuInfo> gpus {{"Intel GPU 0x9a49", 0, 0, GpuVendor::Intel, ""}};
    auto monitors = list_x11_monitors(*conn, gpus);
    ASSERT_TRUE(monitors) << monitors.error().chain();
    ASSERT_EQ(monitors->size(), 2u);
    const MonitorInfo& left = (*monitors)[0];
    const MonitorInfo& right = (*monitors)[1];
    EXPECT_EQ(left.label, "Monitor 1 (IZQ)");
    EXPECT_EQ(right.label, "Monitor 2 (DER)");
    EXPECT_EQ(left.index, 0u);
    EXPECT_EQ(right.index, 1u);
    // Xvfb has no RandR providers: every monitor takes the first adapter's name.
    EXPECT_EQ(left.adapter_name, "Intel GPU 0x9a49");
    EXPECT_EQ(right.adapter_name, "Intel GPU 0x9a49");
    EXPECT_EQ(std::tuple(left.x, left.y, left.width, left.height), std::tuple(0, 0, 960u, 1080u));
    EXPECT_EQ(std::tuple(right.x, right.y, right.width, right.height), std::tuple(960, 0, 960u, 1080u));
}

TEST(X11Monitors, AdapterForProvider)
{
    const std::vector<GpuInfo> gpus {
        {"Intel GPU 0x9a49", 0, 0, GpuVendor::Intel, ""},
        {"NVIDIA GPU 0x2484", 1, 0, GpuVendor::Nvidia, ""},
        {"AMD GPU 0x73bf", 2, 16368, GpuVendor::Amd, ""},
    };
    // A provider name that mentions a vendor takes that vendor's adapter, so "NVIDIA-0" picks the
    // second entry. Names without a vendor, and the empty name, fall back to the first.
    struct Case {
        const char* provider;
        const char* adapter;
    } cases[] = {
        {"NVIDIA-0", "NVIDIA GPU 0x2484"},
        {"AMD Radeon RX 6800", "AMD GPU 0x73bf"},
        {"Intel", "Intel GPU 0x9a49"},
        {"modesetting", "Intel GPU 0x9a49"},
        {"", "Intel GPU 0x9a49"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adapter_for_provider(c.provider, gpus), c.adapter) << c.provider;
    // With no adapters there is nothing to fall back to, and the result is empty.
    EXPECT_EQ(adapter_for_provider("NVIDIA-0", {}), "");
}

TEST(X11Connection, BadDisplayFails)
{
    auto conn = X11Connection::open(":4093");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().outermost(), "xcb_connect fallo");
}

} // namespace
} // namespace vl::platform
