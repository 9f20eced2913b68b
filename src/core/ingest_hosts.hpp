#pragma once
// Built-in ingest points of the default destinations. Tests never connect to them.

namespace vl::core::ingest_hosts {

// The companion channel service's live-video provider (RTMPS, port written out).
inline constexpr const char* vintralume = "rtmps://live.vintralume.tv:443/live/";
inline constexpr const char* youtube = "rtmp://a.rtmp.youtube.com/live2/";
inline constexpr const char* tiktok = "rtmp://push.tiktokcdn.com/live/";

} // namespace vl::core::ingest_hosts
