#pragma once
// The per-thread media start-up guard and the "<call> fallo" convention for failed OS calls.
// Linux needs no per-thread media start-up: the guard keeps the shape callers rely on (start
// first, keep it until the thread's media objects are gone, end it on the same thread).

#include "base/error.hpp"

#include <string_view>

namespace vl::platform {

class MfGuard {
public:
    MfGuard(const MfGuard&) = delete;
    MfGuard& operator=(const MfGuard&) = delete;
    MfGuard(MfGuard&& other) noexcept;
    MfGuard& operator=(MfGuard&&) = delete;
    ~MfGuard(); // ends the media runtime, then COM, on the thread that started them

    bool com_initialized() const { return com_initialized_; }
    bool mf_started() const { return mf_started_; }

private:
    friend Result<MfGuard> start_media_foundation();
    MfGuard() = default;

    bool com_initialized_ = false;
    bool mf_started_ = true;
};

// Never fails here; "MFStartup fallo" is the error a platform with a media runtime returns.
Result<MfGuard> start_media_foundation();

// A non-negative result passes; a negative one (-errno, as libc wrappers and FFmpeg report)
// becomes an error whose outer text is `context` and whose cause is the OS error and its code.
Status check_hresult(long result, std::string_view context);

} // namespace vl::platform
