/*
 * Sends a failed connect through two functions and checks that the error keeps the context of both
 * layers, outermost first, together with the OS code.
 */
#include "base/error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

vl::Result<int> inner(bool ok)
{
    if (!ok)
        return vl::fail_os("connect", ECONNREFUSED);
    return 7;
}

vl::Result<int> outer(bool ok)
{
    int value = VL_TRY_CONTEXT(inner(ok), "No se pudo conectar");
    return value + 1;
}

TEST(Error, ChainsContextOutermostFirst)
{
    auto good = outer(true);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 8);

    auto bad = outer(false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outermost(), "No se pudo conectar");
    // One message from outer, one naming the call from fail_os, and the system's text for code
    // 111.
    ASSERT_EQ(bad.error().messages().size(), 3u);
    EXPECT_EQ(bad.error().messages()[1], "connect fallo");
    EXPECT_EQ(bad.error().chain(), "No se pudo conectar: connect fallo: Connection refused (os error 111)");
    EXPECT_EQ(bad.error().os_code(), ECONNREFUSED);
    EXPECT_EQ(vl::Error("Sin causa del sistema").os_code(), std::nullopt);
}

} // namespace
