/*
 * Queues GLFW key-downs for the frame loop as application keys. on_key passes presses and repeats
 * to the installed queue, push translates them through key_from_glfw and stores them, and take
 * hands over the batch. GLFW's key callback carries no argument of ours, so it reaches the queue
 * through a file-level pointer, and one queue at a time receives events.
 */
#include "app/ui/key_queue.hpp"

#include <GLFW/glfw3.h>

namespace vl::app::ui {

namespace {
KeyQueue* installed_queue = nullptr;

void on_key(GLFWwindow*, int key, int scancode, int action, int)
{
    if (installed_queue && (action == GLFW_PRESS || action == GLFW_REPEAT))
        installed_queue->push(key, action, glfwGetKeyName(key, scancode));
}
} // namespace

void KeyQueue::install(GLFWwindow* window)
{
    installed_queue = this;
    glfwSetKeyCallback(window, on_key);
}

void KeyQueue::uninstall()
{
    // A queue that has been replaced must not clear its successor's pointer.
    if (installed_queue == this)
        installed_queue = nullptr;
}

Key KeyQueue::key_from_glfw(int glfw_key, const char* layout_name)
{
    switch (glfw_key) {
    case GLFW_KEY_F1: return Key::F1;
    case GLFW_KEY_F2: return Key::F2;
    case GLFW_KEY_F3: return Key::F3;
    case GLFW_KEY_F4: return Key::F4;
    case GLFW_KEY_F5: return Key::F5;
    case GLFW_KEY_F6: return Key::F6;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER: return Key::Enter;
    default: break;
    }
    char letter = 0;
    if (layout_name && *layout_name) {
        if (layout_name[1] == '\0') // one ASCII character; "ñ" and the like are never ours
            letter = layout_name[0];
    } else if (glfw_key == GLFW_KEY_L || glfw_key == GLFW_KEY_M || glfw_key == GLFW_KEY_R) {
        // GLFW's letter codes are consecutive, so L gives 76 - 65 + 97 = 108, 'l'.
        letter = static_cast<char>(glfw_key - GLFW_KEY_A + 'a');
    }
    switch (letter) {
    case 'l':
    case 'L': return Key::L;
    case 'm':
    case 'M': return Key::M;
    case 'r':
    case 'R': return Key::R;
    default: return Key::Other;
    }
}

void KeyQueue::push(int glfw_key, int action, const char* layout_name)
{
    if (action != GLFW_PRESS && action != GLFW_REPEAT)
        return;
    pending_.push_back({key_from_glfw(glfw_key, layout_name), action == GLFW_REPEAT});
}

std::vector<KeyPress> KeyQueue::take()
{
    std::vector<KeyPress> presses;
    // The swap leaves pending_ empty, so no press is delivered twice.
    presses.swap(pending_);
    return presses;
}

} // namespace vl::app::ui
