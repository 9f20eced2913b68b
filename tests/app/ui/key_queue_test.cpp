/*
 * Feeds GLFW key events to the key queue and checks which named presses come out, with no window
 * or real keyboard. Events go in through push, take hands back the batch gathered so far and
 * empties the queue, and key_from_glfw is also checked on its own as a plain mapping. The last
 * test carries a batch through a fake frame into the shortcut handler, so the mapping is also
 * proved by its effect on the app.
 */
#include "../fake_frame_ui.hpp"
#include "../studio_fixture.hpp"
#include "app/live_controls.hpp"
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
    // A release adds no entry: the six events pushed here yield five presses, in the order they
    // were pushed.
    queue.push(GLFW_KEY_F2, GLFW_RELEASE);
    queue.push(GLFW_KEY_L, GLFW_PRESS);
    // The flag in each expected entry tells the two L events apart: false for the press, true for
    // the repeat.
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

TEST(KeyQueue, LettersFollowTheLayoutFunctionKeysTheKey)
{
    // A null layout_name stands for a missing keyboard map. With a name present, the name decides
    // for letters, so GLFW_KEY_M named "," must not count as M.
    struct Case {
        const char* what;
        int glfw_key;
        const char* layout_name;
        Key expected;
    } cases[] = {
        {"AZERTY M, on the US ';' key", GLFW_KEY_SEMICOLON, "m", Key::M},
        {"AZERTY ',' on the US M key", GLFW_KEY_M, ",", Key::Other},
        {"Dvorak L, on the US P key", GLFW_KEY_P, "l", Key::L},
        {"Dvorak R, on the US O key", GLFW_KEY_O, "r", Key::R},
        {"Dvorak N on the US L key", GLFW_KEY_L, "n", Key::Other},
        {"a layout that names in capitals", GLFW_KEY_R, "R", Key::R},
        {"a letter of more than one byte", GLFW_KEY_SEMICOLON, "\xC3\xB1", Key::Other},
        {"no keyboard map: the US position", GLFW_KEY_M, nullptr, Key::M},
        {"no keyboard map, another key", GLFW_KEY_Q, nullptr, Key::Other},
        {"F2 by its key", GLFW_KEY_F2, nullptr, Key::F2},
        {"F6 by its key, whatever it is named", GLFW_KEY_F6, "x", Key::F6},
        {"keypad Enter", GLFW_KEY_KP_ENTER, nullptr, Key::Enter},
    };
    // A failed row prints its description and the loop goes on to the rest.
    for (const Case& c : cases)
        EXPECT_EQ(KeyQueue::key_from_glfw(c.glfw_key, c.layout_name), c.expected) << c.what;
}

TEST(KeyQueue, CtrlMMutesOnALayoutWhoseMSitsElsewhere)
{
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    KeyQueue queue;
    queue.push(GLFW_KEY_SEMICOLON, GLFW_PRESS, "m");
    // This one comes out as Key::Other, so the batch holds a single Key::M and one save is
    // expected.
    queue.push(GLFW_KEY_M, GLFW_PRESS, ","); // the key printed M on a US keyboard: not ours
    test::FakeFrameUi ui;
    ui.presses = queue.take();
    ui.ctrl = true;
    handle_shortcuts(*app, ui);
    EXPECT_TRUE(app->config.audio_channels.front().muted);
    EXPECT_EQ(app->notice.text, "Microfono silenciado (Ctrl+M).");
    EXPECT_EQ(fixture.saves, 1);
}

} // namespace
} // namespace vl::app::ui
