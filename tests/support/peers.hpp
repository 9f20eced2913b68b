#pragma once
// Tests against real peers (nginx-rtmp, stunnel, ffmpeg/ffprobe, openssl, Xvfb, PulseAudio).
// A missing peer fails the test: a broken set-up must never pass as green. A run on a machine
// that lacks them on purpose sets VL_ALLOW_MISSING_PEERS=1 and gets skips instead.

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace vl::test {

inline bool missing_peers_allowed()
{
    const char* allowed = std::getenv("VL_ALLOW_MISSING_PEERS");
    return allowed && std::strcmp(allowed, "1") == 0;
}

} // namespace vl::test

// In a test body or SetUp: fails (or, when allowed, skips) and returns unless `available`.
#define VL_REQUIRE_PEER(available, what)                                                       \
    do {                                                                                       \
        if (!(available)) {                                                                    \
            if (vl::test::missing_peers_allowed()) {                                           \
                GTEST_SKIP() << what << " missing";                                            \
            } else {                                                                           \
                GTEST_FAIL() << what << " missing (./dev deps installs the programs; "         \
                                        "tests/peers/session.sh starts the X and PulseAudio servers)"; \
            }                                                                                  \
        }                                                                                      \
    } while (0)
