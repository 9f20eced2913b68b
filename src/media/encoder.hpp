#pragma once
// H.264 encoder: the hardware-first choice among libavcodec's encoders, live-streaming
// settings, and feeding it NV12 frames with 100-ns times.
//
// Hardware encoders are tried first (the preferred vendor's, on that vendor's adapter, then
// every adapter's), libx264 last; the first that opens is kept. Encoders sit behind
// H264Backend so the choice can be exercised without the hardware.

#include "base/error.hpp"
#include "media/nv12.hpp"
#include "platform/inventory.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::media {

// One output unit of the H.264 encoder.
struct EncodedPacket {
    std::vector<uint8_t> data; // one access unit in Annex-B form (start codes included)
    uint32_t timestamp_ms = 0; // the packet's time in 100 ns / 10000; 0 when negative or unknown
    bool keyframe = false;
};

// What an encoder is opened with; the size is already the coded size.
struct H264Settings {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t kbps = 0;
    bool low_latency = false; // constant bitrate for live outputs, else peak-constrained VBR
};

// One encoder to try.
struct H264Candidate {
    std::string name;   // friendly name, for logs and the pipeline's status
    std::string codec;  // libavcodec encoder: "h264_nvenc", "h264_qsv", "h264_vaapi", "libx264"
    std::string device; // DRM render node of the adapter, for VAAPI and QSV
    bool hardware = false;
};

// An opened encoder. It gives every frame's output at once (no lookahead): the encoder is
// dropped without collecting what it still holds.
//
// A frame is either handed over as a packed buffer (encode) or converted straight into the
// session's picture (picture, then encode_picture). The picture keeps what was last written,
// so encode_picture alone sends the previous frame again.
class H264Session {
public:
    virtual ~H264Session() = default;
    virtual Result<std::vector<EncodedPacket>> encode(std::span<const uint8_t> nv12, int64_t pts,
                                                      int64_t duration) = 0;
    // The picture's planes, writable until the next encode_picture. By default a packed buffer
    // of the session's own that encode_picture passes to encode.
    virtual Result<Nv12Planes> picture(uint32_t width, uint32_t height);
    virtual Result<std::vector<EncodedPacket>> encode_picture(int64_t pts, int64_t duration);
    // New mean (and maximum) bitrate from the next frame on; false when the encoder cannot
    // change it while running.
    virtual bool set_bitrate(uint32_t bits_per_second) = 0;
    // The next frame becomes an IDR, and only that one.
    virtual bool force_keyframe() = 0;

private:
    std::vector<uint8_t> packed_picture_;
};

class H264Backend {
public:
    virtual ~H264Backend() = default;
    // The display name of an encoder this build has, nothing when it lacks it.
    virtual std::optional<std::string> encoder_name(std::string_view codec) const = 0;
    virtual Result<std::unique_ptr<H264Session>> open(const H264Candidate& candidate,
                                                      const H264Settings& settings) = 0;
};

// The real encoders of libavcodec.
H264Backend& libav_h264_backend();

// libx264's thread count: two per 1280x720 at 30 fps of pixel rate, rounded up, at most 8 and
// at most `cores` (at least 1).
uint32_t x264_thread_count(uint32_t width, uint32_t height, uint32_t fps, unsigned cores);

// An encoder of one canvas, owned by the pipeline thread.
struct H264Encoder {
    std::string name;
    std::unique_ptr<H264Session> session;
    uint32_t width = 0; // coded size: even, at least 16
    uint32_t height = 0;
    bool hardware = false;
    bool picture_written = false; // the session's picture holds a frame (video_frame_picture was called)
};

// The coded dimension of a requested one: lowest bit cleared, 16 when that is below 17.
uint32_t h264_coded_dimension(uint32_t requested);

// 0 when `name` belongs to the preferred vendor ("nvidia"/"nvenc", "amd"/"amf",
// "intel"/"quick", case-insensitive), else 1.
int vendor_rank_key(std::optional<platform::GpuVendor> preferred_vendor, std::string_view name);

// Every candidate in the order they are tried: hardware first, then software.
std::vector<H264Candidate> list_h264_candidates(const H264Backend& backend,
                                                std::span<const platform::GpuInfo> adapters,
                                                std::optional<platform::GpuVendor> preferred_vendor);

Result<H264Encoder> create_h264_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t kbps,
                                        std::optional<platform::GpuVendor> preferred_vendor, bool low_latency,
                                        std::span<const platform::GpuInfo> adapters,
                                        H264Backend& backend = libav_h264_backend());

// Feeds one NV12 frame of exactly width * height * 3 / 2 bytes (times in 100 ns).
Result<std::vector<EncodedPacket>> encode_video_frame(H264Encoder& encoder, std::span<const uint8_t> nv12,
                                                      int64_t pts, int64_t duration);

// The planes of the encoder's picture (width x height) to convert the next frame into, without
// a copy on the way.
Result<Nv12Planes> video_frame_picture(H264Encoder& encoder);

// Feeds the picture as it stands: the frame just written into it, or the previous one again.
// Fails when nothing was ever written.
Result<std::vector<EncodedPacket>> encode_video_picture(H264Encoder& encoder, int64_t pts, int64_t duration);

// Mean and maximum bitrate, clamped to 800..35000 kbps; false where the encoder cannot.
bool set_encoder_bitrate(H264Encoder& encoder, uint32_t kbps);

bool force_keyframe(H264Encoder& encoder);

} // namespace vl::media
