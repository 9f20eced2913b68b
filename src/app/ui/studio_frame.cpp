// Index: panel rectangles · input queries · textures · the panels · the windows.

#include "app/ui/studio_frame.hpp"

#include "app/cms_connect.hpp"
#include "app/destinations.hpp"
#include "app/studio_app.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/text_field.hpp"
#include "app/ui/theme.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <string>

namespace vl::app::ui {

// The top bar is placed first, the bottom bar under it, and the sidebar and centre share the band
// between. A 1280 by 720 display with bars of 48 and 26 gives the top y 0 to 48, the bottom y 694
// to 720, the sidebar x 985 to 1280 and the centre x 0 to 985.
PanelRects compute_panel_rects(ImVec2 display, float top_height, float bottom_height)
{
    PanelRects r;
    const float top = std::min(std::max(top_height, min_bar_height), display.y);
    // On a display too short for both bars the bottom one gives way: at 30 high with bars of 48
    // and 26, top is cut to 30 and bottom_top is max(30, 4) = 30, so no rectangle turns inside
    // out.
    const float bottom_top = std::max(top, display.y - std::max(bottom_height, min_bar_height));
    r.top_min = {0, 0};
    r.top_max = {display.x, top};
    r.bottom_min = {0, bottom_top};
    r.bottom_max = {display.x, display.y};
    const float side_width = std::min(sidebar_width, display.x);
    r.side_min = {display.x - side_width, top};
    r.side_max = {display.x, bottom_top};
    r.centre_min = {0, top};
    r.centre_max = {display.x - side_width, bottom_top};
    return r;
}

void StudioFrame::begin_frame(std::vector<KeyPress> presses, WindowState window)
{
    presses_ = std::move(presses);
    window_ = window;
    rects_ = compute_panel_rects(ImGui::GetIO().DisplaySize, top_height_, bottom_height_);
    // The toolkit keeps a copy of the password while its field is edited: wiped once it is not.
    forget_text_edit_state(cms_password_field_);
}

bool StudioFrame::keyboard_captured() const { return ImGui::GetIO().WantTextInput; }
bool StudioFrame::ctrl_held() const { return ImGui::GetIO().KeyCtrl; }
bool StudioFrame::shift_held() const { return ImGui::GetIO().KeyShift; }

TextureHandle StudioFrame::create_texture(std::string_view name, const PreviewImage& image)
{
    return textures_.create(name, image);
}
void StudioFrame::update_texture(TextureHandle& texture, const PreviewImage& image) { textures_.update(texture, image); }
void StudioFrame::free_texture(TextureHandle texture) { textures_.free(texture); }

namespace {

struct PanelFrame {
    const char* id;
    ImVec2 min, max;
    Rgba fill;
    ImVec2 margin;
    bool stroke;
};

// Places are set anew each frame, so none are saved; NoBringToFrontOnFocus keeps a clicked panel
// from rising over the centred windows.
constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNavFocus;

// Frames one panel around its body; returns the height its contents took.
float framed_panel(const PanelFrame& frame, const std::function<void()>& body)
{
    ImGui::SetNextWindowPos(frame.min);
    ImGui::SetNextWindowSize(ImVec2(frame.max.x - frame.min.x, frame.max.y - frame.min.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, frame.margin);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, frame.stroke ? 1.0f : 0.0f);
    // ImGui's default minimum of 32 by 32 would stretch such a bar over its neighbour.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f)); // a bar may be 20 high
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui(frame.fill));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imgui(palette::faint_outline));
    float content_height = 0.0f;
    // When Begin returns false the body is skipped and the height stays 0; the two bars then fall
    // back to min_bar_height.
    if (ImGui::Begin(frame.id, nullptr, panel_flags)) {
        body();
        // The lowest point any item reached (a row ended with SameLine leaves the cursor above it).
        const ImGuiWindow* window = ImGui::GetCurrentWindow();
        content_height = window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y + 2 * frame.margin.y;
    }
    // End is due even when Begin returned false, and the pops must match the two colours and four
    // variables pushed above.
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(4);
    return content_height;
}

} // namespace

void StudioFrame::top_panel(StudioApp& app)
{
    top_height_ = std::max(min_bar_height, framed_panel({top_panel_id, rects_.top_min, rects_.top_max, palette::panel_fill,
                                                         {0, 0}, true},
                                                        [&] { header_panel_body(app); }));
}

void StudioFrame::bottom_panel(StudioApp& app)
{
    bottom_height_ = std::max(min_bar_height,
                              framed_panel({bottom_panel_id, rects_.bottom_min, rects_.bottom_max, palette::panel_fill,
                                            {14, 5}, true},
                                           [&] { status_bar_panel_body(app); }));
}

void StudioFrame::side_panel(StudioApp& app)
{
    // The measured height is dropped: the sidebar fills whatever the bars leave.
    framed_panel({side_panel_id, rects_.side_min, rects_.side_max, palette::dark, {12, 12}, true},
                 [&] { draw_sidebar(app); });
}

void StudioFrame::central_panel(StudioApp& app)
{
    framed_panel({central_panel_id, rects_.centre_min, rects_.centre_max, palette::dark, {12, 12}, false},
                 [&] { draw_central_area(app); });
}

namespace {
// A fixed window at the centre of the main window; false when its close button was used.
bool centred_window(const char* title, ImVec2 size, const std::function<void()>& body)
{
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The 0.5 pivot puts the window's middle, not its corner, at this point: 460 by 330 on a 1280
    // by 720 display starts at (410, 195).
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    // Begin clears this when the close button is clicked. The body still runs in that frame, and
    // the caller must stop calling to make the window go away.
    bool open = true;
    if (ImGui::Begin(title, &open,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_NoSavedSettings))
        body();
    ImGui::End();
    return open;
}
} // namespace

bool StudioFrame::destination_editor(StudioApp& app)
{
    // One window whichever the title: "###" keeps its identity when the title changes.
    const std::string title = std::string(app.destination_form.editing_index ? destination_editor_edit_title
                                                                              : destination_editor_add_title) +
                              "###destination_editor";
    return centred_window(title.c_str(), ImVec2(460, 330), [&] { destination_editor_window(app); });
}

bool StudioFrame::cms_connect(StudioApp& app)
{
    return centred_window(cms_connect_title, ImVec2(440, 265), [&] { cms_password_field_ = cms_connect_window(app, presses_); });
}

} // namespace vl::app::ui
