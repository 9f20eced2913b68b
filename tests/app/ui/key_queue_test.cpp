#include "app/ui/key_queue.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

namespace vl::app::ui {
namespace {

TEST(KeyQueue, KeepsEveryPressAndRepeatOfTheFrame)
{
    KeyQueue queue;
    // A press and its release inside one frame, an auto-repeat, and keys we do not name.
    queue.push(GLFW_KEY_F2, GLFW_PRESS);
    queue.push(GLFW_KEY_F2, GLFW_RELEASE);
    queue.push(GLFW_KEY_L, GLFW_PRESS);
    queue.push(GLFW_KEY_L, GLFW_REPEAT);
    queue.push(GLFW_KEY_KP_ENTER, GLFW_PRESS);
    queue.push(GLFW_KEY_Q, GLFW_PRESS);
    EXPECT_EQ(queue.take(), (std::vector<KeyPress> {{Key::F2, false},
                                                    {Key::L, false},
                                                    {Key::L, true},
                                                    {Key::Enter, false},
                                                    {Key::Other, false}}));
    EXPECT_TRUE(queue.take().empty()); // the next frame starts empty
}

} // namespace
} // namespace vl::app::ui
