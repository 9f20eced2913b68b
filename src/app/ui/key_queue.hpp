#pragma once
// The frame's key presses. The toolkit's GLFW backend only keeps which keys are down, so an
// auto-repeat is dropped and a press and release inside one frame is lost; our own callback,
// installed before the backend's (which chains to it), queues every key-down event.

#include "app/frame_ui.hpp"

#include <vector>

struct GLFWwindow;

namespace vl::app::ui {

class KeyQueue {
public:
    // Installs the callback; must run before the backend installs its own.
    void install(GLFWwindow* window);
    void uninstall();

    // The presses queued since the last call.
    std::vector<KeyPress> take();

    // GLFW's key code to ours.
    static Key key_from_glfw(int glfw_key);
    void push(int glfw_key, int action);

private:
    std::vector<KeyPress> pending_;
};

} // namespace vl::app::ui
