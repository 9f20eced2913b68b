// Index: icon and toolkit set-up · the event loop · the exit path.

#include "app/ui/runner.hpp"

#include "app/ui/font_bank.hpp"
#include "app/ui/key_queue.hpp"
#include "app/ui/painter.hpp"
#include "app/ui/screenshot.hpp"
#include "app/ui/studio_frame.hpp"
#include "app/ui/texture_store.hpp"
#include "app/ui/theme.hpp"
#include "media/image_cache.hpp"

// Must precede the GLFW header, which pulls in the system's OpenGL header; defined later it would
// have no effect there.
#define GL_GLEXT_PROTOTYPES 1
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>

#include <chrono>

namespace vl::app::ui {

std::optional<WindowIcon> decode_icon(std::span<const uint8_t> png)
{
    auto image = media::decode_image_data("icon.png", png);
    if (!image)
        return std::nullopt;
    return WindowIcon {static_cast<int>(image->width), static_cast<int>(image->height), std::move(image->pixels)};
}

void install_fonts_and_theme()
{
    ImGuiIO& io = ImGui::GetIO();
    // Null names stop the toolkit from writing its settings and log files into the working
    // directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    font_bank().build(*io.Fonts);
    apply_studio_style(ImGui::GetStyle());
}

namespace {

std::string glfw_error_text()
{
    // glfwGetError also clears the error, so this is called once, straight after the failure. The
    // text is copied because GLFW owns the description.
    const char* description = nullptr;
    const int code = glfwGetError(&description);
    return description ? std::string(description) + " (" + std::to_string(code) + ")" : "sin detalle";
}

WindowState window_state(GLFWwindow* window)
{
    return {glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0, glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0};
}

// The GLFW window with an OpenGL 3.3 core context made current; glfwInit has run.
Result<GLFWwindow*> create_window(const WindowOptions& options)
{
    // Hints apply to windows created afterwards, so all of them are set before glfwCreateWindow.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_name.c_str());
    GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!window)
        return fail(Error("glfwCreateWindow fallo: " + glfw_error_text()));
    glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (options.icon) {
        // GLFWimage wants a mutable pointer, but GLFW only reads the pixels and copies them before
        // the call returns.
        GLFWimage image {options.icon->width, options.icon->height, const_cast<unsigned char*>(options.icon->rgba.data())};
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0); // the update paces the frames itself
    return window;
}

// Frames until the window closes or the application asks to.
void run_frames(GLFWwindow* window, KeyQueue& keys, PremultipliedPainter& painter, StudioFrame& frame, StudioApp& app)
{
    // One extra frame at the start measures the bars, so the first shown layout does not jump.
    int layout_frames = 1;
    const std::optional<std::filesystem::path> screenshot = screenshot_request();
    int shown_frames = 0;
    std::chrono::milliseconds delay {0};
    while (!glfwWindowShouldClose(window)) {
        // Sleeps until an event arrives or the delay from the last update runs out; 250 ms becomes
        // 0.25 s. The layout frame polls instead, so start-up does not wait.
        if (layout_frames == 0)
            glfwWaitEventsTimeout(static_cast<double>(delay.count()) / 1000.0);
        else
            glfwPollEvents();
        // The close request may have come in with the events just handled; checking again avoids
        // one more update.
        if (glfwWindowShouldClose(window))
            break;
        const WindowState state = window_state(window);
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        // Taken after the events were processed, so presses that ended the wait reach this same
        // frame.
        frame.begin_frame(keys.take(), state);
        const std::optional<std::chrono::milliseconds> next = app.update(frame);
        if (!next || frame.close_requested()) {
            // End the toolkit frame so the next one would start clean.
            ImGui::EndFrame();
            glfwSetWindowShouldClose(window, GLFW_TRUE);
            break;
        }
        // Runs for unpainted frames too, because every NewFrame needs its matching end. Only the
        // drawing and the swap are skipped for the layout frame and while minimised.
        ImGui::Render();
        if (layout_frames > 0) {
            --layout_frames;
        } else if (!state.minimised.value_or(false)) {
            int fb_width = 0;
            int fb_height = 0;
            // Framebuffer pixels can differ from window units on scaled displays, and the viewport
            // needs pixels.
            glfwGetFramebufferSize(window, &fb_width, &fb_height);
            glViewport(0, 0, fb_width, fb_height);
            glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            painter.render(*ImGui::GetDrawData());
            // Must come before the swap, after which the back buffer's content is undefined. The
            // counter moves only when a picture was requested, and equality makes it fire once.
            if (screenshot && ++shown_frames == screenshot_frame)
                write_screenshot_png(*screenshot, fb_width, fb_height);
            glfwSwapBuffers(window);
        }
        delay = *next;
    }
}

// The backend goes first, while its window and context exist. Its shutdown puts our key callback
// back on the window, so the queue is detached next; the window and GLFW itself go last.
void shut_down_toolkit(GLFWwindow* window, KeyQueue& keys)
{
    ImGui_ImplGlfw_Shutdown();
    keys.uninstall();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
}

} // namespace

Status run_studio_window(const WindowOptions& options, const std::function<std::unique_ptr<StudioApp>()>& create_app)
{
    // A failed glfwInit cleans up after itself, so glfwTerminate is needed only from the next step
    // on.
    if (!glfwInit())
        return fail(Error("glfwInit fallo: " + glfw_error_text()));
    auto created = create_window(options);
    if (!created) {
        glfwTerminate();
        return fail(std::move(created.error()));
    }
    GLFWwindow* window = *created;

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // Must precede painter.init, which uploads the finished font atlas.
    install_fonts_and_theme();
    KeyQueue keys;
    keys.install(window); // before the backend, which chains to it
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    PremultipliedPainter painter;
    if (!painter.init()) {
        shut_down_toolkit(window, keys);
        return fail(Error("No se pudo crear el pintor OpenGL 3.3"));
    }

    GlTextureStore textures;
    StudioFrame frame(textures);
    // The application is created once the window, context and painter work. The factory must
    // return an object, as it is dereferenced at once.
    std::unique_ptr<StudioApp> app = create_app();
    run_frames(window, keys, painter, frame, *app);

    // The exit path: hidden first, the exit step, textures while the context lives, then the
    // application (its members release the workers in order), then the toolkit.
    glfwHideWindow(window);
    app->on_exit();
    app->release_textures(frame);
    app.reset();
    // Deletes GL objects, so it has to run before the window and its context are destroyed.
    painter.shutdown();
    shut_down_toolkit(window, keys);
    return {};
}

} // namespace vl::app::ui
