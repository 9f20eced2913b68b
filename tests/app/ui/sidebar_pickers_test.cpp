// The sidebar's pickers through the real toolkit and a stand-in zenity on PATH that holds its
// dialog open until the test lets it answer: the window keeps drawing meanwhile, a second click
// starts nothing, and the answer is applied once.

#include "../studio_fixture.hpp"
#include "app/sidebar_logic.hpp"
#include "app/ui/runner.hpp"
#include "app/ui/support/headless_studio.hpp"
#include "platform/shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <thread>

namespace vl::app::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SidebarPickers : public testing::Test {
protected:
    SidebarPickers()
    {
        fs::create_directories(dir_ / "bin");
        // Each start is one line in "calls"; the dialog stays open until "gate" exists (20 s
        // at most), then answers as a person picking the folder would.
        test::write_file(dir_ / "bin" / "zenity",
                         "#!/bin/sh\n"
                         "d=\"$(dirname \"$0\")/..\"\n"
                         "echo start >> \"$d/calls\"\n"
                         "i=0; while [ ! -f \"$d/gate\" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
                         "printf '%s\\n' '" + (dir_ / "Grabaciones.2024").string() + "'\n");
        chmod((dir_ / "bin" / "zenity").c_str(), 0755);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);

        fixture_.config.output.auto_update = false;
        StudioServices services = fixture_.services();
        services.pick_recordings_folder = [] { return platform::pick_recordings_folder(); };
        app_ = create_studio_app(std::move(services));
        app_->sidebar_tab = SidebarTab::Settings;
    }
    ~SidebarPickers() override
    {
        test::write_file(dir_ / "gate", ""); // a dialog still open ends
        studio_.release_app(); // ends the dialog's wait before PATH is restored
        setenv("PATH", old_path_.c_str(), 1);
    }

    void frame(ImVec2 mouse = ImVec2(-1, -1), bool down = false)
    {
        studio_.run_frame(ImVec2(1280, 780), mouse, down);
    }
    void click(ImVec2 at)
    {
        frame(at, true);
        frame(at, false);
    }
    ImGuiWindow* scroll_area() const
    {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (std::string_view(window->Name).find("sidebar_scroll") != std::string_view::npos)
                return window;
        return nullptr;
    }
    // Scrolls the sidebar and moves the mouse over it until the widget is under it.
    std::optional<ImVec2> locate(std::string_view label)
    {
        for (float scroll = 0.0f; scroll < 3000.0f; scroll += 300.0f) {
            frame();
            ImGuiWindow* area = scroll_area();
            if (!area)
                return std::nullopt;
            ImGui::SetScrollY(area, scroll);
            frame();
            // The sidebar's buttons: the caption's scope, then the button itself.
            const ImGuiID id = ImHashStr("##button", 0, ImHashStr(label.data(), label.size(), area->ID));
            for (float x : {1010.0f, 1060.0f, 1133.0f})
                for (float y = 40.0f; y < 780.0f; y += 3.0f) {
                    frame(ImVec2(x, y));
                    if (ImGui::GetCurrentContext()->HoveredId == id)
                        return ImVec2(x, y);
                }
        }
        return std::nullopt;
    }
    int dialog_starts() const
    {
        const std::string calls = fs::exists(dir_ / "calls") ? test::read_file(dir_ / "calls") : "";
        return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
    }

    test::TempDir dir_;
    std::string old_path_;
    test::StudioFixture fixture_;
    std::unique_ptr<StudioApp> app_;
    test::HeadlessStudio studio_ {app_};
};

TEST_F(SidebarPickers, FramesGoOnWhileTheFolderDialogIsOpenAndItsAnswerIsAppliedOnce)
{
    const auto button = locate("Cambiar carpeta...");
    ASSERT_TRUE(button);
    const int saves_before = fixture_.saves;
    click(*button);
    EXPECT_TRUE(picker_open(*app_));
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         dialog_starts() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dialog_starts(), 1);

    // The dialog is open and waits for the test: every frame still returns (run on this thread
    // the dialog would hold the first one until the gate opened), and the folder stays.
    const int frames_before = ImGui::GetFrameCount();
    for (int i = 0; i < 10; ++i)
        click(*button); // disabled: starts nothing
    EXPECT_EQ(ImGui::GetFrameCount(), frames_before + 20);
    EXPECT_TRUE(picker_open(*app_));
    EXPECT_EQ(app_->config.output.recording_dir, std::nullopt);
    EXPECT_EQ(fixture_.saves, saves_before);

    test::write_file(dir_ / "gate", "");
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         picker_open(*app_) && std::chrono::steady_clock::now() < deadline;)
        frame();
    EXPECT_FALSE(picker_open(*app_));
    EXPECT_EQ(app_->config.output.recording_dir, (dir_ / "Grabaciones.2024").string());
    EXPECT_EQ(fixture_.saves, saves_before + 1);
    for (int i = 0; i < 5; ++i)
        frame();
    EXPECT_EQ(fixture_.saves, saves_before + 1);
    EXPECT_EQ(dialog_starts(), 1);
}

} // namespace
} // namespace vl::app::ui
