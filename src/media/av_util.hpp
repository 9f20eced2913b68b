#pragma once
// Owning handles and error values for the libavcodec objects the encoders use.

#include "base/error.hpp"

#include <spdlog/common.h>

#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace vl::media {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct BufferRefDeleter {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;

// libavcodec's text for an error code, with the code: "Invalid argument (código -22)".
std::string av_error_text(int code);

// "<call> fallo" over libavcodec's text and code.
Error av_error(std::string_view call, int code);

// The encoders' log target, which also carries libav's own lines.
inline constexpr const char* encoder_log_target = "vintralume_platform_win::encoder::win_mf";

// From the first call on, libav's own log lines (x264's statistics at close, a hardware
// encoder's reasons) go to the encoders' logger instead of standard error: errors and warnings
// as warnings, information as debug, verbose output as trace.
void route_libav_logs();

// The logger level of one libav level; off for what is never forwarded.
spdlog::level::level_enum libav_log_level(int av_level);

} // namespace vl::media
