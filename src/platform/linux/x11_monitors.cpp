/*
 * Turns the RandR monitor list into MonitorInfo entries. list_x11_monitors checks that the server
 * speaks RandR 1.5, fetches the active monitors, then asks once for the output-to-provider map and
 * uses it to choose an adapter name for each entry. A missing extension, an old version or a
 * failed monitor query ends in an error, while missing names or providers merely fall back to
 * substitutes.
 */
#include "platform/linux/x11_monitors.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <xcb/randr.h>

namespace vl::platform {

namespace {

std::string lower_ascii(std::string_view text)
{
    // The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
    // which bytes above 0x7F would be where char is signed.
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<GpuVendor> vendor_named_in(std::string_view provider_name)
{
    const std::string name = lower_ascii(provider_name);
    if (name.find("nvidia") != std::string::npos || name.find("nouveau") != std::string::npos)
        return GpuVendor::Nvidia;
    // "ati" counts just at the start of the name, because it also occurs inside ordinary words:
    // "intel corporation" contains it and would otherwise be taken for AMD before the Intel test
    // below is reached.
    if (name.find("amd") != std::string::npos || name.find("radeon") != std::string::npos
        || name.find("ati") == 0)
        return GpuVendor::Amd;
    if (name.find("intel") != std::string::npos || name.find("i915") != std::string::npos)
        return GpuVendor::Intel;
    return std::nullopt;
}

// Output → the name of the provider that drives it. Servers without providers (Xvfb) give none.
std::map<xcb_randr_output_t, std::string> provider_names_by_output(const X11Connection& conn)
{
    std::map<xcb_randr_output_t, std::string> names;
    xcb_connection_t* c = conn.get();
    auto providers = x11_reply(c, xcb_randr_get_providers_reply, xcb_randr_get_providers(c, conn.root()),
                           "xcb_randr_get_providers");
    // Provider data is optional, so a failed query yields an empty map and the monitors are still
    // listed.
    if (!providers)
        return names;
    const xcb_randr_provider_t* ids = xcb_randr_get_providers_providers(providers->get());
    const int count = xcb_randr_get_providers_providers_length(providers->get());
    for (int i = 0; i < count; ++i) {
        auto info = x11_reply(c, xcb_randr_get_provider_info_reply,
                          xcb_randr_get_provider_info(c, ids[i], (*providers)->timestamp),
                          "xcb_randr_get_provider_info");
        if (!info)
            continue;
        // The name in the reply is not zero-terminated; its length comes from a separate field.
        std::string name(xcb_randr_get_provider_info_name(info->get()),
                         static_cast<size_t>(xcb_randr_get_provider_info_name_length(info->get())));
        const xcb_randr_output_t* outputs = xcb_randr_get_provider_info_outputs(info->get());
        const int output_count = xcb_randr_get_provider_info_outputs_length(info->get());
        // emplace keeps the first entry, so an output reported by two providers stays with the
        // earlier one.
        for (int k = 0; k < output_count; ++k)
            names.emplace(outputs[k], name);
    }
    return names;
}

} // namespace

std::string monitor_label(size_t index, std::string_view device)
{
    return fmt::format("Monitor {} ({})", index + 1, device);
}

std::string adapter_for_provider(std::string_view provider_name, std::span<const GpuInfo> gpus)
{
    if (gpus.empty())
        return {};
    // An empty or unknown provider name has no vendor and drops to the first adapter, as does a
    // vendor that no adapter in the list matches.
    if (auto vendor = vendor_named_in(provider_name)) {
        auto it = std::find_if(gpus.begin(), gpus.end(), [&](const GpuInfo& gpu) { return gpu.vendor == *vendor; });
        if (it != gpus.end())
            return it->name;
    }
    return gpus.front().name;
}

Result<std::vector<MonitorInfo>> list_x11_monitors(const X11Connection& conn, std::span<const GpuInfo> gpus)
{
    xcb_connection_t* c = conn.get();
    // This must come before any RandR request: XCB shuts the whole connection down when a request
    // is sent for an extension the server lacks.
    if (!conn.has_extension(&xcb_randr_id))
        return fail(Error::library("xcb_randr_get_monitors", "la pantalla X11 no ofrece RandR", 0));
    auto version = VL_TRY(x11_reply(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5),
                                "xcb_randr_query_version"));
    // GetMonitors arrived in RandR 1.5. A server answering 1.4 is refused here; 1.5, 1.6 or 2.0
    // goes on.
    if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        return fail(Error::library("xcb_randr_get_monitors",
                                   fmt::format("la pantalla X11 ofrece RandR {}.{}, no 1.5",
                                               version->major_version, version->minor_version),
                                   0));

    // The final 1 asks for active monitors. The iterator below points into this reply, so it has
    // to outlive the loop.
    auto answer = VL_TRY(x11_reply(c, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, conn.root(), 1),
                               "xcb_randr_get_monitors"));
    const auto providers = provider_names_by_output(conn);

    std::vector<MonitorInfo> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(answer.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        MonitorInfo monitor;
        // Taken before the push_back, so the index equals the entry's position in the result: 0
        // for the first monitor, whose label starts "Monitor 1".
        monitor.index = monitors.size();

        std::string device;
        if (auto name = conn.atom_name(info->name))
            device = std::string(trim_unicode_whitespace(utf8_lossy(*name)));
        // An unreadable or blank atom name gives "DISPLAY1" for index 0, so the label's
        // parentheses are not left empty.
        if (device.empty())
            device = fmt::format("DISPLAY{}", monitor.index + 1);
        monitor.label = monitor_label(monitor.index, device);

        std::string provider;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
        const int output_count = xcb_randr_monitor_info_outputs_length(info);
        // A monitor may span several outputs; the search ends at the first one with a named
        // provider.
        for (int k = 0; k < output_count && provider.empty(); ++k) {
            if (auto found = providers.find(outputs[k]); found != providers.end())
                provider = found->second;
        }
        monitor.adapter_name = adapter_for_provider(provider, gpus);

        monitor.width = info->width;
        monitor.height = info->height;
        monitor.x = info->x;
        monitor.y = info->y;
        monitors.push_back(std::move(monitor));
    }
    return monitors;
}

} // namespace vl::platform
