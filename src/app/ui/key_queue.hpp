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

    // GLFW's key to ours: F1–F6 and Enter by the key, the letters by the character the layout
    // gives it (`layout_name`, glfwGetKeyName's answer), since GLFW's letter codes name US
    // positions: AZERTY's M sits where US has ";". Without a name (no keyboard map) the
    // position is all there is.
    static Key key_from_glfw(int glfw_key, const char* layout_name = nullptr);
    void push(int glfw_key, int action, const char* layout_name = nullptr);

private:
    std::vector<KeyPress> pending_;
};

} // namespace vl::app::ui
