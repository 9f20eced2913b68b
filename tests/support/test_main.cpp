/*
 * Does process start-up and logging before GoogleMock set-up and the tests.
 */
#include "base/log.hpp"
#include "base/startup.hpp"

#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    vl::process_startup();
    vl::init_logging();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
