// The programme preview without a window: its geometry, text bars, the pointer script on the
// main preview (with the stale-drag regressions), the quick toggle, the preview images and the
// image-layer cache with the real decoder.

#include "app/preview_logic.hpp"
#include "app/studio_app.hpp"
#include "fake_frame_ui.hpp"
#include "media/test_images.hpp"
#include "studio_fixture.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vl::app {
namespace {

using core::SourceKind;
using test::layer;

// ---- Geometry --------------------------------------------------------------------------------

TEST(PreviewGeometry, RowOfPreviews)
{
    // Rows two and three mark the limits. With 1000 available, 700 + 290 leaves a gap of 10; with
    // 400 the widths stay at 360 + 160 = 520, so a caller can't assume the row fits its space.
    struct Case {
        float available;
        bool portrait;
        float main, side;
    } cases[] = {
        {1000, true, 700, 290},
        {400, true, 360, 160}, // wider than the space
        {1000, false, 1000, 0},
    };
    for (const Case& c : cases) {
        const PreviewRowWidths widths = preview_row_widths(c.available, c.portrait);
        EXPECT_FLOAT_EQ(widths.main, c.main) << c.available;
        EXPECT_FLOAT_EQ(widths.portrait, c.side) << c.available;
    }
    EXPECT_FLOAT_EQ(preview_host_height(500), 426);
    EXPECT_FLOAT_EQ(preview_host_height(300), 260);
}

TEST(PreviewGeometry, CanvasFitting)
{
    // The canvas keeps a 10 px margin on each side of the allocated rectangle. In the first row,
    // the inner height 280 × 16/9 gives a width of 497.78, so the canvas reaches 248.8889 to
    // either side of the centre at x = 330.
    struct Case {
        Rect allocated;
        bool portrait;
        Rect canvas;
    } cases[] = {
        // inner 640 × 280 is wider than 16:9: the height leads
        {{0, 0, 660, 300}, false, {330 - 248.8889f, 10, 330 + 248.8889f, 290}},
        // inner 640 × 640: the width leads
        {{100, 50, 760, 710}, false, {110, 380 - 180, 750, 380 + 180}},
        // 9:16 in a tall rectangle
        {{0, 0, 300, 660}, true, {10, 330 - 248.8889f, 290, 330 + 248.8889f}},
        // the 40 px floor: larger than the allocated rectangle, still centred
        {{0, 0, 10, 10}, false, {5 - 20, 5 - 11.25f, 5 + 20, 5 + 11.25f}},
    };
    for (const Case& c : cases) {
        const Rect canvas = fit_canvas(c.allocated, c.portrait);
        // The expected values are rounded to four decimals, hence a tolerance instead of an exact
        // comparison.
        EXPECT_NEAR(canvas.left, c.canvas.left, 1e-3);
        EXPECT_NEAR(canvas.top, c.canvas.top, 1e-3);
        EXPECT_NEAR(canvas.right, c.canvas.right, 1e-3);
        EXPECT_NEAR(canvas.bottom, c.canvas.bottom, 1e-3);
    }
}

TEST(PreviewGeometry, SourceRectangleOnScreen)
{
    // The canvas starts at x = 100, so a result that ignores its offset fails: x = 0.1 of the
    // width 1000 must land at 100 + 100 = 200, and w = 0.5 then puts the right edge at 700.
    const Rect canvas {100, 0, 1100, 500};
    struct Case {
        float x, y, w, h;
        Rect expected;
    } cases[] = {
        {0.1f, 0.2f, 0.5f, 0.4f, {200, 100, 700, 300}},
        {1.2f, 0.0f, 0.5f, 1.0f, {1100, 0, 1101, 500}},  // stored past the edge: a 1 px sliver outside it
        {0.5f, 0.5f, 0.01f, 0.01f, {600, 250, 650, 275}}, // drawn and hit at 5 %
        {0.9f, 0.0f, 0.5f, 1.0f, {1000, 0, 1100, 500}},   // cut by the right edge
        {0.99f, 0.0f, 0.01f, 1.0f, {1090, 0, 1100, 500}}, // the edge cuts below 5 %
        {-0.5f, 0.0f, 2.0f, 1.0f, {100, 0, 1100, 500}},
    };
    for (const Case& c : cases) {
        const Rect r = normalized_rect_to_screen(canvas, layer(SourceKind::Image, c.x, c.y, c.w, c.h));
        EXPECT_NEAR(r.left, c.expected.left, 1e-3) << c.x;
        EXPECT_NEAR(r.top, c.expected.top, 1e-3) << c.x;
        EXPECT_NEAR(r.right, c.expected.right, 1e-3) << c.x;
        EXPECT_NEAR(r.bottom, c.expected.bottom, 1e-3) << c.x;
    }
}

TEST(PreviewGeometry, CropsAndFits)
{
    // The portrait preview's band of the screen texture.
    EXPECT_FLOAT_EQ(portrait_screen_band({1920, 1080}).u0, (1.0f - 0.31640625f) / 2);
    // A 9:16 band of a 16:9 screen takes (9/16) / (16/9) = 81/256 = 0.31640625 of its width,
    // centred, so equal strips are cut off left and right.
    EXPECT_FLOAT_EQ(portrait_screen_band({1920, 1080}).u1, (1.0f + 0.31640625f) / 2);
    // A height of zero gives the same band as 1920 × 1080 instead of a division by zero.
    EXPECT_FLOAT_EQ(portrait_screen_band({1920, 0}).u0, (1.0f - 0.31640625f) / 2);
    // This screen is already 9:16, so nothing is cropped.
    EXPECT_EQ(portrait_screen_band({1080, 1920}), (UvRect {0, 0, 1, 1}));
    // At 100:1 the exact share would be 0.5625 / 100, about 0.6 % of the width, which is far below
    // the floor.
    EXPECT_FLOAT_EQ(portrait_screen_band({10000, 100}).u0, (1.0f - 0.15f) / 2); // the 15 % floor

    // Camera cover: a wide texture in a square shows its middle; a 4:3 texture in a 2:1 box its band.
    EXPECT_EQ(camera_cover_uv(1920, 1080, {0, 0, 100, 100}), (UvRect {0.21875f, 0, 0.78125f, 1}));
    // The box is 2:1 and the texture 4:3, so the full width is shown and (4/3) / 2 = 2/3 of the
    // height, with 1/6 cut at the top and at the bottom.
    const UvRect band = camera_cover_uv(640, 480, {0, 0, 200, 100});
    EXPECT_FLOAT_EQ(band.v0, (1 - 2.0f / 3) / 2);
    EXPECT_FLOAT_EQ(band.v1, (1 + 2.0f / 3) / 2);
    EXPECT_EQ(band.u0, 0);
    // A side of 1, in the texture or in the box, yields the default UvRect and no crop is worked
    // out.
    EXPECT_EQ(camera_cover_uv(1, 480, {0, 0, 200, 100}), UvRect {});
    EXPECT_EQ(camera_cover_uv(640, 480, {0, 0, 1, 100}), UvRect {});

    // Image fit, centred, aspect kept.
    EXPECT_EQ(image_fit_rect(200, 100, {0, 0, 100, 100}), (Rect {0, 25, 100, 75}));
    // The longer side decides the scale: 200 shrinks to 100, so the width 100 becomes 50 and is
    // centred from 25 to 75.
    EXPECT_EQ(image_fit_rect(100, 200, {0, 0, 100, 100}), (Rect {25, 0, 75, 100}));
    EXPECT_EQ(image_fit_rect(1, 1, {0, 0, 100, 100}), (Rect {0, 0, 100, 100}));

    // The grip is a square around the bottom-right corner, tested on each axis separately. The
    // point (109, 91) is 9 away on both axes and hits, though its straight distance is about 12.7;
    // 9.5 on one axis alone misses.
    EXPECT_TRUE(on_grip({0, 0, 100, 100}, {109, 91}));
    EXPECT_FALSE(on_grip({0, 0, 100, 100}, {109.5f, 100}));
}

TEST(PreviewGeometry, CanvasPlaceholder)
{
    // A scene that holds just a text overlay still shows its placeholder. A camera suppresses it,
    // but only while that camera is visible, as the last two checks show.
    core::Scene scene;
    scene.name = "Pausa / Carta";
    scene.sources = {layer(SourceKind::TextOverlay, 0, 0, 1, 1)};
    // Without a scene there is no name to show, so a fixed text takes its place.
    EXPECT_EQ(canvas_placeholder_text(nullptr), "Pausa");
    EXPECT_EQ(canvas_placeholder_text(&scene), "Pausa / Carta");
    scene.sources.push_back(layer(SourceKind::Camera, 0, 0, 1, 1));
    EXPECT_EQ(canvas_placeholder_text(&scene), std::nullopt);
    scene.sources.back().visible = false;
    EXPECT_EQ(canvas_placeholder_text(&scene), "Pausa / Carta");
}

// ---- Text bars -------------------------------------------------------------------------------

TEST(PreviewTextBar, SizeRowsAndText)
{
    // 17.6 is 0.44 of the bar height 40. On a canvas 500 high it lies between the limits 11 and
    // 21, so neither applies.
    EXPECT_FLOAT_EQ(text_bar_font_size(40, 500), 17.6f);
    EXPECT_FLOAT_EQ(text_bar_font_size(10, 500), 11.0f);  // floor: max(0.018 × 500, 11)
    EXPECT_FLOAT_EQ(text_bar_font_size(100, 500), 21.0f); // ceiling: max(0.042 × 500, 16)
    // On a low canvas the ceiling has its own minimum: 0.042 × 100 = 4.2 loses against 16.
    EXPECT_FLOAT_EQ(text_bar_font_size(100, 100), 16.0f);
    EXPECT_EQ(text_bar_max_rows(40, 17.6f), 1u);
    EXPECT_EQ(text_bar_max_rows(100, 21), 4u);
    // A bar lower than its font still gets one row, so its text does not vanish.
    EXPECT_EQ(text_bar_max_rows(5, 11), 1u);
    EXPECT_FLOAT_EQ(text_bar_wrap_width(100), 80);
    // The width 100 loses 20, but 30 does not drop to 10: it stays at 20, which leaves the
    // wrapping some room.
    EXPECT_FLOAT_EQ(text_bar_wrap_width(30), 20);

    core::SourceItem bar = layer(SourceKind::TextOverlay, 0, 0, 1, 1);
    bar.name = "Pleca";
    // Blank text, tabs included, falls back to the name. Whitespace matters for that decision
    // alone: around real text it is kept, as the next case shows.
    bar.text = " \t ";
    EXPECT_EQ(text_bar_text(bar), "Pleca");
    bar.text = "  EN VIVO  ";
    EXPECT_EQ(text_bar_text(bar), "  EN VIVO  ");
}

// 10 units per character (code point).
float measure(std::string_view text)
{
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "ñandú" has 7
    // bytes but measures 50, so a layout that cuts or counts by bytes fails the accented case.
    float n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            n += 10;
    return n;
}

TEST(PreviewTextBar, RowsAndEllipsis)
{
    using Rows = std::vector<std::string>;
    // A width that is met exactly still fits: "uno dos" is 7 characters, 70 units. The ellipsis
    // counts as a character too, so with one row allowed the text is cut to "uno do" plus the
    // ellipsis, again 70. It also marks dropped lines: "b" would fit, but "c" is lost after it. A
    // word longer than the row is split, and empty text gives one empty row.
    struct Case {
        std::string text;
        float width;
        size_t rows;
        Rows expected;
    } cases[] = {
        {"uno dos tres", 70, 3, {"uno dos", "tres"}},
        {"uno dos tres", 70, 1, {"uno do\xE2\x80\xA6"}},
        {"uno\ndos", 200, 3, {"uno", "dos"}},
        {"a\nb\nc", 200, 2, {"a", "b\xE2\x80\xA6"}},
        {"abcdefghij", 50, 3, {"abcde", "fghij"}},
        {"  EN VIVO", 200, 1, {"  EN VIVO"}},
        {"ñandú ñandú", 60, 2, {"ñandú", "ñandú"}},
        {"", 50, 1, {""}},
        {"uno dos", 20, 1, {"u\xE2\x80\xA6"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(layout_text_rows(c.text, c.width, c.rows, measure), c.expected) << c.text << " / " << c.rows;
}

// ---- Pointer input ---------------------------------------------------------------------------

// A 1000 × 500 canvas at the origin; the default scene: a locked full-frame screen, the camera
// at (0.72, 0.63, 0.25, 0.30) and the text bar at (0.02, 0.85, 0.44, 0.10).
struct PointerScript {
    // The gesture and the canvas live in the script and go into each frame, because a drag is
    // spread over several calls and its state has to survive between them.
    PointerScript() : app(fixture.make_app()) {}

    void frame(PreviewPointerFrame input) { handle_preview_pointer(*app, gesture, canvas, input); }
    void press(Vec2 at)
    {
        press_point = at;
        // The flags come in the order pressed, dragging, released; then the press point, the
        // current pointer and whether the button is still held. The other helpers fill the same
        // slots.
        frame({true, false, false, at, at, true});
    }
    // The target is optional because a frame can arrive without a pointer position; the press
    // point is still passed.
    void drag(std::optional<Vec2> to) { frame({false, true, false, press_point, to, true}); }
    void release(std::optional<Vec2> at) { frame({false, false, true, press_point, at, false}); }
    // The press taken away by a window that opened: neither held nor released.
    void taken_away() { frame({false, false, false, press_point, press_point, false}); }
    // No drag frame comes between the two, so a click can select but must not move or resize.
    void click(Vec2 at)
    {
        press(at);
        release(at);
    }
    core::Scene& scene(size_t i = 0) { return app->config.scenes[i]; }
    core::SourceItem& source(size_t i) { return scene().sources[i]; }
    bool idle() const { return std::holds_alternative<preview_drag::Idle>(app->preview_drag); }

    // Declared before app, since the constructor builds app from it. Members are destroyed in
    // reverse order, so app also goes before the fixture it came from.
    test::StudioFixture fixture;
    std::unique_ptr<StudioApp> app;
    PreviewGesture gesture;
    Rect canvas {0, 0, 1000, 500};
    Vec2 press_point;
};

TEST(PreviewPointer, MoveKeepsTheGrabAndStaysInsideTheCanvas)
{
    PointerScript s;
    s.press({100, 450});
    s.drag(Vec2 {110, 452}); // past the drag threshold: grabbed at the press point
    EXPECT_EQ(s.app->selected_source, 2u);
    // The pointer moved by (10, 2) from the press, so the bar shifts by 10/1000 and 2/500: from
    // 0.02 to 0.03 and from 0.85 to 0.854. Had the grab been taken at the first drag position, the
    // bar would not have moved yet.
    EXPECT_NEAR(s.source(2).x, 0.03f, 1e-6);
    EXPECT_NEAR(s.source(2).y, 0.854f, 1e-6);
    // The configuration changes live during the drag, but saving waits for its end.
    EXPECT_EQ(s.fixture.saves, 0);

    s.drag(Vec2 {-500, 2000}); // pointer far outside: clamped to the canvas
    EXPECT_FLOAT_EQ(s.source(2).x, 0.0f);
    // The largest y is 1 − 0.10 = 0.9, and further down the largest x is 1 − 0.44 = 0.56. The
    // position is limited by the size of the source, and the size itself stays as it was.
    EXPECT_FLOAT_EQ(s.source(2).y, 0.9f);
    EXPECT_FLOAT_EQ(s.source(2).w, 0.44f);
    s.drag(Vec2 {5000, -100});
    EXPECT_FLOAT_EQ(s.source(2).x, 0.56f);
    EXPECT_FLOAT_EQ(s.source(2).y, 0.0f);
    s.release(Vec2 {5000, -100});
    EXPECT_TRUE(s.idle());
    EXPECT_EQ(s.fixture.saves, 1); // once per drag

    s.click({800, 400}); // the camera: selected, nothing saved
    EXPECT_EQ(s.app->selected_source, 1u);
    EXPECT_EQ(s.fixture.saves, 1);
    s.click({-5, -5}); // the margin clears the selection
    EXPECT_EQ(s.app->selected_source, std::nullopt);
    EXPECT_TRUE(s.idle());
}

TEST(PreviewPointer, HitTestPicksTheTopmostUnlockedVisibleSource)
{
    PointerScript s;
    // The first image covers 0–500 × 0–250 and the second 250–750 × 125–375, so (300, 150) lies in
    // both. The later one in the list is on top.
    s.scene().sources = {layer(SourceKind::Image, 0, 0, 0.5f, 0.5f), layer(SourceKind::Image, 0.25f, 0.25f, 0.5f, 0.5f)};
    s.click({300, 150});
    EXPECT_EQ(s.app->selected_source, 1u);
    // A locked source does not block the one below it: the same click falls through.
    s.source(1).locked = true;
    s.click({300, 150});
    EXPECT_EQ(s.app->selected_source, 0u);
    s.source(0).visible = false;
    s.click({300, 150});
    EXPECT_EQ(s.app->selected_source, std::nullopt);
    // Edges included.
    s.source(0).visible = true;
    // This is the exact bottom-right corner of the first image. The second one also covers the
    // point but is still locked, so the hit depends on the edge counting as inside.
    s.click({500, 250});
    EXPECT_EQ(s.app->selected_source, 0u);
}

TEST(PreviewPointer, ResizeByTheGrip)
{
    // Rows one and two show the range of the width: at least 0.08, at most 1 − x. In the third, x
    // = 0.97 leaves room for just 0.03, so x is pulled back to 0.92, where the minimum width fits.
    struct Case {
        float x, w;
        Vec2 pointer;
        float expected_x, expected_w;
    } cases[] = {
        {0.5f, 0.3f, {0, 0}, 0.5f, 0.08f},     // the pointer at the left edge
        {0.5f, 0.3f, {1500, -50}, 0.5f, 0.5f},  // beyond the right edge
        {0.97f, 0.2f, {900, 0}, 0.92f, 0.08f},   // stored beyond 0.92
    };
    for (const Case& c : cases) {
        PointerScript s;
        s.scene().sources = {layer(SourceKind::Image, c.x, 0.1f, c.w, 0.2f)};
        s.app->selected_source = 0;
        // The grip sits on the drawn rectangle, not on the stored fractions. For x = 0.97 and w =
        // 0.2 the stored right edge would be at 1170, but the drawn one is cut at 1000.
        const Rect r = normalized_rect_to_screen(s.canvas, s.source(0));
        // The point is 2 px below the source and outside its rectangle, so the press has to be
        // taken by the grip of the selected source.
        s.press({r.right - 3, r.bottom + 2});
        s.drag(Vec2 {r.right + 2, r.bottom + 4}); // drag start on the grip: nothing moves yet
        EXPECT_TRUE(std::holds_alternative<preview_drag::Resize>(s.app->preview_drag));
        EXPECT_FLOAT_EQ(s.source(0).w, c.w);
        s.drag(c.pointer);
        EXPECT_FLOAT_EQ(s.source(0).x, c.expected_x) << c.x << " " << c.w;
        EXPECT_FLOAT_EQ(s.source(0).w, c.expected_w) << c.x << " " << c.w;
        EXPECT_FLOAT_EQ(s.source(0).h, 0.06f); // pointer above the source: the height floor
        s.release(c.pointer);
        EXPECT_EQ(s.fixture.saves, 1);
    }
}

TEST(PreviewPointer, StaleDragsMoveAndSaveNothing)
{
    {
        // A click on the grip, then a drag that starts on empty canvas (the locked screen).
        PointerScript s;
        // Selected by hand, so that the click lands on a grip and could leave a resize behind for
        // the next drag.
        s.app->selected_source = 1;
        const core::SourceItem before = s.source(1);
        const Rect r = normalized_rect_to_screen(s.canvas, before);
        s.click({r.right, r.bottom});
        EXPECT_TRUE(s.idle());
        s.press({100, 100});
        s.drag(Vec2 {300, 200});
        s.drag(Vec2 {900, 450});
        s.release(Vec2 {900, 450});
        EXPECT_EQ(s.source(1), before);
        EXPECT_EQ(s.fixture.saves, 0);
        EXPECT_EQ(s.app->selected_source, std::nullopt);
    }
    {
        // F2 during a drag: the new scene's source at the same index stays where it is.
        PointerScript s;
        s.press({800, 400});
        s.drag(Vec2 {790, 390});
        // Copied before the switch. If the drag remembered just the index 1, the next frame would
        // move this source instead of the camera.
        const core::SourceItem other = s.scene(1).sources[1];
        s.app->config.active_scene_index = 1;
        s.app->selected_source.reset();
        s.drag(Vec2 {100, 100});
        s.release(Vec2 {100, 100});
        EXPECT_EQ(s.scene(1).sources[1], other);
        EXPECT_TRUE(s.idle());
        EXPECT_EQ(s.fixture.saves, 0);
        // Back on the first scene a new drag is needed.
        s.app->config.active_scene_index = 0;
        const core::SourceItem camera = s.source(1);
        // No press comes before this frame. Returning to the scene must not revive the drag that
        // the switch ended.
        s.drag(Vec2 {0, 0});
        EXPECT_EQ(s.source(1), camera);
    }
    {
        // A lost pointer: the source never snaps to the corner.
        PointerScript s;
        const core::SourceItem before = s.source(2);
        s.press({100, 450});
        // Two frames without a position: one where the drag could start and one where it could
        // move the bar.
        s.drag(std::nullopt);
        s.drag(std::nullopt);
        s.release(std::nullopt);
        EXPECT_EQ(s.source(2), before);
        EXPECT_EQ(s.fixture.saves, 0);
    }
    {
        // Locked or hidden while the drag runs: skipped.
        PointerScript s;
        s.press({100, 450});
        s.drag(Vec2 {110, 450});
        // Taken after the first move, so the comparison covers what happens while the source is
        // locked or hidden. Both flags are back at their old values by then and cannot cause a
        // difference.
        const core::SourceItem moved = s.source(2);
        s.source(2).locked = true;
        s.drag(Vec2 {500, 100});
        s.source(2).locked = false;
        s.source(2).visible = false;
        s.drag(Vec2 {500, 100});
        s.source(2).visible = true;
        EXPECT_EQ(s.source(2), moved);
    }
    {
        // No active scene: no input, no drag.
        PointerScript s;
        // The index points at no scene, so the handler has to check it before it looks for
        // sources.
        s.app->config.active_scene_index = 9;
        s.press({100, 450});
        s.drag(Vec2 {200, 450});
        s.release(Vec2 {200, 450});
        EXPECT_TRUE(s.idle());
        EXPECT_EQ(s.fixture.saves, 0);
    }
}

// A drag whose release never reaches the preview (a window opened and took the press away, or
// the toolkit reported a new press first) ends at once, saved once, and never moves on with the
// next press: not even a press on the locked screen, where the hit test finds nothing.
TEST(PreviewPointer, AnUnfinishedDragEndsBeforeTheNextPress)
{
    // The two runs differ in who ends the drag: the frame with neither press nor release, or the
    // next press itself. Both must come to the same result.
    for (const bool taken_away : {true, false}) {
        PointerScript s;
        s.press({100, 450});
        s.drag(Vec2 {160, 400});
        const core::SourceItem moved = s.source(2);
        if (taken_away) {
            s.taken_away();
            EXPECT_TRUE(s.idle());
            EXPECT_EQ(s.fixture.saves, 1);
        }
        // Without the taken-away frame the drag is still running here. The press has to finish and
        // save it before its own hit test, which finds nothing at this point. In the other run the
        // save already happened, so the count must stay at 1.
        s.press({500, 100});
        EXPECT_TRUE(s.idle()) << taken_away;
        EXPECT_EQ(s.fixture.saves, 1) << taken_away;
        s.drag(Vec2 {700, 200});
        s.drag(Vec2 {900, 50});
        s.release(Vec2 {900, 50});
        EXPECT_EQ(s.source(2), moved) << taken_away;
        EXPECT_EQ(s.fixture.saves, 1) << taken_away;
        EXPECT_EQ(s.app->selected_source, std::nullopt) << taken_away;
    }
}

// ---- Quick toggle ----------------------------------------------------------------------------

TEST(PreviewToggle, CamAndPleca)
{
    // The order of choice, traced through the rows: if a camera is visible, the visible ones are
    // hidden. Otherwise one is shown: the last unlocked one that is not full frame, then the last
    // unlocked one, then the first. In the third row the small camera is locked, so the full-frame
    // one at index 2 wins.
    struct Case {
        const char* what;
        std::vector<core::SourceItem> sources;
        std::vector<bool> visible_after;
        int saves;
    };
    auto cam = [](bool visible, bool locked, bool full) {
        core::SourceItem s = layer(SourceKind::Camera, 0, 0, full ? 1.0f : 0.3f, full ? 1.0f : 0.3f);
        s.visible = visible;
        s.locked = locked;
        return s;
    };
    const Case cases[] = {
        {"two visible: both hidden", {cam(true, false, true), cam(true, false, false)}, {false, false}, 1},
        {"the later picture-in-picture first", {cam(false, false, false), cam(false, false, true), cam(false, false, false)},
         {false, false, true}, 1},
        {"then the later unlocked", {cam(false, false, true), cam(false, true, false), cam(false, false, true)},
         {false, false, true}, 1},
        {"then the first", {cam(false, true, true), cam(false, true, false)}, {true, false}, 1},
        {"no camera: nothing saved", {layer(SourceKind::Image, 0, 0, 1, 1)}, {true}, 0},
    };
    for (const Case& c : cases) {
        test::StudioFixture fixture;
        auto app = fixture.make_app();
        app->config.scenes[0].sources = c.sources;
        toggle_source_kind(*app, SourceKind::Camera);
        std::vector<bool> visible;
        for (const auto& s : app->config.scenes[0].sources)
            visible.push_back(s.visible);
        EXPECT_EQ(visible, c.visible_after) << c.what;
        EXPECT_EQ(fixture.saves, c.saves) << c.what;
    }

    // "Pleca" on the default scene: off, then back on; no active scene: nothing.
    test::StudioFixture fixture;
    auto app = fixture.make_app();
    toggle_source_kind(*app, SourceKind::TextOverlay);
    EXPECT_FALSE(app->config.scenes[0].sources[2].visible);
    toggle_source_kind(*app, SourceKind::TextOverlay);
    EXPECT_TRUE(app->config.scenes[0].sources[2].visible);
    // The camera is checked as well, because toggling one kind must leave the others alone.
    EXPECT_TRUE(app->config.scenes[0].sources[1].visible);
    app->config.active_scene_index = 7;
    toggle_source_kind(*app, SourceKind::TextOverlay);
    // Two toggles, two saves: the third had no active scene and changed nothing.
    EXPECT_EQ(fixture.saves, 2);
}

// ---- Preview images --------------------------------------------------------------------------

// Each pixel names its column and row.
platform::FrameBuffer numbered_frame(uint32_t width, uint32_t height, size_t bytes_less = 0)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = bytes.data() + (static_cast<size_t>(y) * width + x) * 4;
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            // The third byte holds the bits above the lowest eight, x in its low half and y in its
            // high half, so positions up to 4095 stay distinct. Pixel (1400, 666) becomes 120,
            // 154, 0x25.
            p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
            // Opaque, so premultiplying by alpha leaves the numbers intact.
            p[3] = 255;
        }
    bytes.resize(bytes.size() - bytes_less);
    return platform::make_frame_buffer(std::move(bytes));
}

std::array<uint8_t, 4> pixel(const PreviewImage& image, uint32_t x, uint32_t y)
{
    const uint8_t* p = image.pixels->data() + (static_cast<size_t>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(PreviewImageFromFrame, HalvesLargeFramesOnly)
{
    // Odd on both axes: 3841 / 2 and 2161 / 2 round down, and the last column and row are dropped.
    const auto big = numbered_frame(3841, 2161);
    const PreviewImage half = preview_image_from_frame(big, 3841, 2161);
    ASSERT_EQ(half.width, 1920u);
    ASSERT_EQ(half.height, 1080u);
    ASSERT_EQ(half.pixels->size(), 1920u * 1080 * 4);
    for (auto [i, j] : {std::pair {0u, 0u}, {1u, 0u}, {0u, 1u}, {700u, 333u}, {1919u, 1079u}}) {
        // Halving takes the top-left pixel of each 2 × 2 block without blending; an average would
        // destroy the encoded coordinates.
        const uint32_t x = 2 * i, y = 2 * j;
        EXPECT_EQ(pixel(half, i, j), (std::array<uint8_t, 4> {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                                              static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4)), 255}))
            << i << "," << j;
    }

    // Halving needs both a width of at least 1600 and a height of at least 900. One pixel less on
    // either axis keeps the full size.
    struct Case {
        uint32_t width, height;
        uint32_t out_width, out_height;
    } cases[] = {{1920, 1080, 960, 540}, {1600, 900, 800, 450}, {1599, 900, 1599, 900}, {1600, 899, 1600, 899}};
    for (const Case& c : cases) {
        const PreviewImage image = preview_image_from_frame(numbered_frame(c.width, c.height), c.width, c.height);
        EXPECT_EQ(image.width, c.out_width);
        EXPECT_EQ(image.height, c.out_height);
        EXPECT_EQ(image.pixels->size(), static_cast<size_t>(c.out_width) * c.out_height * 4);
    }

    // A frame that is not halved needs its exact byte count.
    EXPECT_FALSE(preview_image_from_frame(numbered_frame(1599, 900, 4), 1599, 900).pixels);
    // The size is checked for halved frames too: the missing byte belongs to the last pixel, which
    // halving would not sample, and the frame is still refused.
    EXPECT_FALSE(preview_image_from_frame(numbered_frame(1920, 1080, 1), 1920, 1080).pixels);
    EXPECT_FALSE(preview_image_from_frame(nullptr, 10, 10).pixels);
    EXPECT_FALSE(preview_image_from_frame(numbered_frame(0, 0), 0, 0).pixels);
}

TEST(PreviewImageFromFrame, PremultipliesTranslucentPixels)
{
    // Each colour becomes colour × alpha / 255: 200 × 128 / 255 = 100.4 gives 100. Alpha 0 clears
    // the colour, 255 leaves it alone, and 255 at alpha 1 becomes 1.
    auto frame = platform::make_frame_buffer({200, 100, 0, 128, 9, 9, 9, 0, 1, 2, 3, 255, 255, 255, 255, 1});
    const PreviewImage image = preview_image_from_frame(frame, 4, 1);
    EXPECT_EQ(*image.pixels, (std::vector<uint8_t> {100, 50, 0, 128, 0, 0, 0, 0, 1, 2, 3, 255, 1, 1, 1, 1}));
}

TEST(PreviewImageFromFrame, TextureLimitShrinksKeepingTheAspect)
{
    const auto frame = numbered_frame(100, 50);
    const PreviewImage image {100, 50, frame};
    const PreviewImage fitted = fit_texture_limit(image, 40);
    EXPECT_EQ(fitted.width, 40u);
    EXPECT_EQ(fitted.height, 20u);
    // The scale is 100 / 40 = 2.5, so the last pixel reads from 39 × 2.5 = 97.5 and 19 × 2.5 =
    // 47.5, both rounded down. Like halving, this picks single pixels and does not blend.
    EXPECT_EQ(pixel(fitted, 39, 19), (std::array<uint8_t, 4> {97, 47, 0, 255}));
    EXPECT_EQ(fit_texture_limit(image, 100).pixels, frame); // within the limit: untouched
}

// ---- Overlay cache ---------------------------------------------------------------------------

struct OverlayCache : testing::Test {
    // The same small picture under names that agree or disagree with its content: logo.dat is a
    // PNG with a foreign extension, photo.png holds JPEG data.
    OverlayCache()
    {
        const auto rgba = test::solid_rgba(4, 2, 200, 100, 0, 128);
        test::write_png(dir / "logo.png", 4, 2, rgba);
        test::write_png(dir / "LOGO.PNG", 4, 2, rgba);
        test::write_png(dir / "logo.dat", 4, 2, rgba);
        test::write_jpeg(dir / "photo.png", 4, 2, rgba);
        test::write_jpeg(dir / "photo.jpeg", 4, 2, rgba);
    }
    std::string path(const char* name) const { return (dir / name).string(); }
    size_t creations() const
    {
        // Counts attempts to create a texture, including those that fail, which shows whether a
        // path was tried again.
        return static_cast<size_t>(std::count_if(ui.calls.begin(), ui.calls.end(),
                                                 [](const std::string& c) { return c.starts_with("create "); }));
    }

    // Declared first and so destroyed last: the files outlive the app that loads them.
    test::TempDir dir;
    test::StudioFixture fixture;
    std::unique_ptr<StudioApp> app = fixture.make_app();
    test::FakeFrameUi ui;
};

TEST_F(OverlayCache, TrimmedKeyOneTexturePerPath)
{
    ensure_overlay_texture(*app, ui, "  " + path("logo.png") + "\t ");
    EXPECT_EQ(ui.calls, (std::vector<std::string> {"create overlay:" + path("logo.png")}));
    ASSERT_TRUE(app->overlay_textures.contains(path("logo.png")));
    EXPECT_EQ(app->overlay_textures[path("logo.png")], (TextureHandle {1, 4, 2}));
    // Two sources on one path, or the trimmed path: the same entry, no new load.
    ensure_overlay_texture(*app, ui, path("logo.png"));
    ensure_overlay_texture(*app, ui, " " + path("logo.png"));
    EXPECT_EQ(creations(), 1u);
    EXPECT_EQ(overlay_texture_for(*app, "   " + path("logo.png")), (TextureHandle {1, 4, 2}));
    // A blank path is never tried.
    ensure_overlay_texture(*app, ui, "  \t");
    // A blank path leaves no entry behind, unlike a failed load, which is recorded as an empty
    // one.
    EXPECT_EQ(app->overlay_textures.size(), 1u);
}

TEST_F(OverlayCache, FormatsFollowTheExtensionAndTheContent)
{
    struct Case {
        const char* name;
        bool loads;
    } cases[] = {{"LOGO.PNG", true}, {"photo.jpeg", true}, {"logo.dat", false}, {"photo.png", false}, {"none.png", false}};
    for (const Case& c : cases) {
        ensure_overlay_texture(*app, ui, path(c.name));
        // Checked before operator[] is used, which would insert an empty entry itself and make a
        // path that was never recorded look like a recorded failure.
        ASSERT_TRUE(app->overlay_textures.contains(path(c.name))) << c.name;
        EXPECT_EQ(app->overlay_textures[path(c.name)].has_value(), c.loads) << c.name;
        EXPECT_EQ(overlay_texture_for(*app, path(c.name)).has_value(), c.loads) << c.name;
    }
    // Two of the five load. The others fail before a texture is requested.
    EXPECT_EQ(creations(), 2u);
}

TEST_F(OverlayCache, FailuresAreSticky)
{
    // Tried before the file exists. The empty entry stays in the cache, so the copy made next is
    // not picked up under this path.
    ensure_overlay_texture(*app, ui, path("later.png"));
    std::filesystem::copy_file(path("logo.png"), path("later.png"));
    ensure_overlay_texture(*app, ui, path("later.png"));
    EXPECT_EQ(app->overlay_textures[path("later.png")], std::nullopt);
    EXPECT_EQ(creations(), 0u);

    // A texture the GPU could not fill is a failure too, and is given back.
    ui.fail_textures = true;
    // A path not used before in this test, so the call gets past the cache and reaches the texture
    // creation.
    ensure_overlay_texture(*app, ui, path("LOGO.PNG"));
    EXPECT_EQ(app->overlay_textures[path("LOGO.PNG")], std::nullopt);
    EXPECT_EQ(ui.live_textures, 0);
    ensure_overlay_texture(*app, ui, path("LOGO.PNG"));
    // One attempt for two calls: the second is answered by the recorded failure.
    EXPECT_EQ(creations(), 1u);
}

} // namespace
} // namespace vl::app
