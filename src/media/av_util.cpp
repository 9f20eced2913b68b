#include "media/av_util.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
}

namespace vl::media {

namespace {

std::string av_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

std::string av_error_text(int code) { return fmt::format("{} (código {})", av_text(code), code); }

Error av_error(std::string_view call, int code) { return Error::library(call, av_text(code), code); }

} // namespace vl::media
