#pragma once
// Ingest points of the destination presets (scheme, public ingest host of the service, port
// where the service lists one, path ending in '/'). Tests never connect to them.

namespace vl::core::ingest_hosts {

// The companion channel service's live-video provider (RTMPS, port written out).
inline constexpr const char* vintralume = "rtmps://live.vintralume.tv:443/live/";
inline constexpr const char* youtube = "rtmp://a.rtmp.youtube.com/live2/";
inline constexpr const char* twitch = "rtmp://live.twitch.tv/app/";
inline constexpr const char* kick = "rtmps://fa723fc1b171.global-contribute.live-video.net/app/";
inline constexpr const char* tiktok = "rtmp://push.tiktokcdn.com/live/";
inline constexpr const char* instagram = "rtmps://live-upload.instagram.com:443/rtmp/";
inline constexpr const char* facebook = "rtmps://live-api-s.facebook.com:443/rtmp/";
inline constexpr const char* x = "rtmp://va.pscp.tv:80/x/";
// A server of the user's own: only the scheme, the rest is typed in.
inline constexpr const char* custom_rtmp = "rtmp://";

} // namespace vl::core::ingest_hosts
