/*
 * Collects GLFW key-down events in a queue that the UI empties with take(); GLFW's callback is a
 * plain function, so it finds the queue through one file-level pointer, and the last installed
 * queue receives the events.
 */
#include "app/ui/key_queue.hpp"

#include <GLFW/glfw3.h>

namespace vl::app::ui {

namespace {
KeyQueue* installed_queue = nullptr;

void on_key(GLFWwindow*, int key, int, int action, int)
{
    if (installed_queue)
        installed_queue->push(key, action);
}
} // namespace

void KeyQueue::install(GLFWwindow* window)
{
    installed_queue = this;
    glfwSetKeyCallback(window, on_key);
}

void KeyQueue::uninstall()
{
    // Only the current queue detaches itself; the callback stays registered but then drops its
    // events.
    if (installed_queue == this)
        installed_queue = nullptr;
}

Key KeyQueue::key_from_glfw(int glfw_key)
{
    switch (glfw_key) {
    case GLFW_KEY_F1: return Key::F1;
    case GLFW_KEY_F2: return Key::F2;
    case GLFW_KEY_F3: return Key::F3;
    case GLFW_KEY_F4: return Key::F4;
    case GLFW_KEY_F5: return Key::F5;
    case GLFW_KEY_F6: return Key::F6;
    case GLFW_KEY_L: return Key::L;
    case GLFW_KEY_M: return Key::M;
    case GLFW_KEY_R: return Key::R;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER: return Key::Enter;
    default: return Key::Other;
    }
}

void KeyQueue::push(int glfw_key, int action)
{
    if (action != GLFW_PRESS && action != GLFW_REPEAT)
        return;
    pending_.push_back({key_from_glfw(glfw_key), action == GLFW_REPEAT});
}

std::vector<KeyPress> KeyQueue::take()
{
    std::vector<KeyPress> presses;
    // Swapping with an empty vector hands over the presses in order and leaves none to be
    // delivered twice.
    presses.swap(pending_);
    return presses;
}

} // namespace vl::app::ui
