// H.264 encoder choice and the calls the pipeline makes on an encoder.
#include "media/encoder.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vl::media {

namespace {

using platform::GpuInfo;
using platform::GpuVendor;

constexpr const char* log_target = "vintralume_platform_win::encoder::win_mf";

// "renderD128" for "/dev/dri/renderD128"; the adapter's name when it has no render node.
std::string adapter_label(const GpuInfo& gpu)
{
    if (gpu.render_node.empty())
        return gpu.name;
    const auto slash = gpu.render_node.rfind('/');
    return slash == std::string::npos ? gpu.render_node : gpu.render_node.substr(slash + 1);
}

// The encoders that drive one adapter, named so that the vendor words of vendor_rank_key
// find them ("H.264/AVC (VAAPI) [AMD renderD128]").
void add_adapter_encoders(const H264Backend& backend, const GpuInfo& gpu, std::vector<H264Candidate>& out)
{
    // Adds one candidate, or nothing when the backend has no name for the codec or when the codec
    // needs a render node that the adapter lacks. An AMD adapter without a render node therefore
    // contributes no encoder.
    auto add = [&](const char* codec, const char* vendor_word, bool needs_render_node) {
        if (needs_render_node && gpu.render_node.empty())
            return;
        const auto long_name = backend.encoder_name(codec);
        if (!long_name)
            return;
        out.push_back({fmt::format("{} [{} {}]", *long_name, vendor_word, adapter_label(gpu)), codec,
                       gpu.render_node, true});
    };
    switch (gpu.vendor) {
    case GpuVendor::Nvidia:
        add("h264_nvenc", "NVIDIA", false);
        break;
    case GpuVendor::Intel:
        add("h264_qsv", "Intel", false);
        add("h264_vaapi", "Intel", true);
        break;
    case GpuVendor::Amd:
        add("h264_vaapi", "AMD", true);
        break;
    // Other adapters pass is_hardware_adapter but have no codec listed here, so they add nothing.
    case GpuVendor::Software:
    case GpuVendor::Other:
        break;
    }
}

bool is_hardware_adapter(const GpuInfo& gpu) { return gpu.vendor != GpuVendor::Software; }

} // namespace

// Rounds down to an even number and never goes below 16: 1081 becomes 1080, 18 stays 18, and 0 and
// 17 both become 16. NV12 stores chroma at half size in both directions, so odd dimensions would
// not divide evenly.
uint32_t h264_coded_dimension(uint32_t requested)
{
    const uint32_t even = requested & ~1u;
    return even < 17 ? 16 : even;
}

// Returns 0 for a name that contains one of the vendor's words in any letter case and 1 otherwise,
// so an ascending sort puts the preferred vendor first. Without a preference, or with Software or
// Other, every name gets 1.
int vendor_rank_key(std::optional<GpuVendor> preferred_vendor, std::string_view name)
{
    const std::string lowered = ascii_lower(name);
    auto has = [&](const char* word) { return lowered.find(word) != std::string::npos; };
    switch (preferred_vendor.value_or(GpuVendor::Other)) {
    case GpuVendor::Nvidia:
        return has("nvidia") || has("nvenc") ? 0 : 1;
    case GpuVendor::Amd:
        return has("amd") || has("amf") ? 0 : 1;
    case GpuVendor::Intel:
        return has("intel") || has("quick") ? 0 : 1;
    case GpuVendor::Software:
    case GpuVendor::Other:
        break;
    }
    return 1;
}

// Returns the candidates in the order in which they should be tried. With adapters AMD and NVIDIA,
// and NVIDIA preferred, the list starts as NVIDIA, AMD, NVIDIA, is sorted to NVIDIA, NVIDIA, AMD,
// and ends with libx264.
std::vector<H264Candidate> list_h264_candidates(const H264Backend& backend, std::span<const GpuInfo> adapters,
                                                std::optional<GpuVendor> preferred_vendor)
{
    std::vector<H264Candidate> candidates;
    const bool has_preference = preferred_vendor.has_value();
    // The preferred vendor's first adapter; Software and Other match none.
    if (has_preference && *preferred_vendor != GpuVendor::Software && *preferred_vendor != GpuVendor::Other) {
        const auto preferred = std::ranges::find_if(adapters, [&](const GpuInfo& gpu) {
            return is_hardware_adapter(gpu) && gpu.vendor == *preferred_vendor;
        });
        if (preferred != adapters.end())
            add_adapter_encoders(backend, *preferred, candidates);
    }
    // Then every adapter's, as listed: an encoder of the preferred adapter comes twice and is
    // tried a second time when its first attempt fails.
    for (const auto& gpu : adapters)
        if (is_hardware_adapter(gpu))
            add_adapter_encoders(backend, gpu, candidates);
    // The sort must be stable: candidates of equal rank keep the adapter order, and for Intel the
    // QSV entry stays ahead of the VAAPI one.
    if (has_preference && candidates.size() >= 2)
        std::ranges::stable_sort(candidates, {}, [&](const H264Candidate& c) {
            return vendor_rank_key(preferred_vendor, c.name);
        });
    // Added after the sort so that software encoding stays the last resort whatever its name
    // contains.
    if (const auto software = backend.encoder_name("libx264"))
        candidates.push_back({*software, "libx264", "", false});
    return candidates;
}

// Opens candidates in list order and returns the first that works. A failed attempt is only
// logged; the call fails when no candidate opens, including when the list is empty.
Result<H264Encoder> create_h264_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t kbps,
                                        std::optional<GpuVendor> preferred_vendor, bool low_latency,
                                        std::span<const GpuInfo> adapters, H264Backend& backend)
{
    // The coded size can differ from the requested one. It is also what the returned encoder
    // records, and frames must match that size.
    const H264Settings settings {h264_coded_dimension(width), h264_coded_dimension(height), fps, kbps, low_latency};
    auto log = logger(log_target);
    for (const auto& candidate : list_h264_candidates(backend, adapters, preferred_vendor)) {
        auto session = backend.open(candidate, settings);
        if (session) {
            if (candidate.hardware)
                log->info("H.264 HW encoder inicializado: {}", candidate.name);
            else
                log->info("H.264 SW encoder inicializado: {}", candidate.name);
            // Ownership of the open session moves into the encoder; the loop ends here, so later
            // candidates are never opened.
            return H264Encoder {candidate.name, std::move(*session), settings.width, settings.height,
                                candidate.hardware};
        }
        if (candidate.hardware)
            log->warn("No se pudo inicializar HW MFT '{}': {}; probando siguiente...", candidate.name,
                      session.error().chain());
        else
            log->warn("No se pudo inicializar SW MFT '{}': {}", candidate.name, session.error().chain());
    }
    return fail("No se encontro ningun encoder H.264 de Media Foundation disponible");
}

// NV12 takes a full-size luma plane and half as many chroma bytes, so 1920 x 1080 needs exactly
// 3110400 bytes. The product is taken in 64 bits so that large sizes cannot wrap.
Result<std::vector<EncodedPacket>> encode_video_frame(H264Encoder& encoder, std::span<const uint8_t> nv12,
                                                      int64_t pts, int64_t duration)
{
    // A frame of any other size would be read past its end or misread.
    if (nv12.size() != uint64_t {encoder.width} * encoder.height * 3 / 2)
        return fail("Tamaño de cuadro NV12 invalido para el encoder");
    return encoder.session->encode(nv12, pts, duration);
}

// Sizes the session's own buffer for one NV12 picture and returns planes for the caller to write
// into. A later call with a larger size can move the buffer, so planes from an earlier call must
// not be kept.
Result<Nv12Planes> H264Session::picture(uint32_t width, uint32_t height)
{
    const uint64_t luma = uint64_t {width} * height;
    packed_picture_.resize(luma + luma / 2);
    // Only the output side of the job is used, so there is no source to pass.
    return packed_nv12_job(nullptr, packed_picture_.data(), width, height / 2).out;
}

// Encodes whatever packed_picture_ holds at this moment, so the planes from picture() must be
// filled first.
Result<std::vector<EncodedPacket>> H264Session::encode_picture(int64_t pts, int64_t duration)
{
    return encode(packed_picture_, pts, duration);
}

// First half of encoding without a separate frame buffer: get the planes, write the pixels, then
// call encode_video_picture. On failure the error is returned before the flag is set.
Result<Nv12Planes> video_frame_picture(H264Encoder& encoder)
{
    auto planes = VL_TRY(encoder.session->picture(encoder.width, encoder.height));
    // Set when the planes are handed out, so it shows that they were requested, not that the
    // pixels have been written.
    encoder.picture_written = true;
    return planes;
}

Result<std::vector<EncodedPacket>> encode_video_picture(H264Encoder& encoder, int64_t pts, int64_t duration)
{
    // Refuses to encode before any planes were obtained, when the session would have no picture to
    // read.
    if (!encoder.picture_written)
        return fail("Tamaño de cuadro NV12 invalido para el encoder");
    return encoder.session->encode_picture(pts, duration);
}

// Limits the rate to 800 to 35000 kbit/s and passes it on in bits per second: 500 becomes 800000
// and 50000 becomes 35000000, which still fits 32 bits. The result is the session's own answer.
bool set_encoder_bitrate(H264Encoder& encoder, uint32_t kbps)
{
    return encoder.session->set_bitrate(std::clamp<uint32_t>(kbps, 800, 35000) * 1000);
}

bool force_keyframe(H264Encoder& encoder) { return encoder.session->force_keyframe(); }

} // namespace vl::media
