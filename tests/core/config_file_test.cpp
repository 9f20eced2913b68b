/*
 * Exercises loading, saving, printing and normalizing the studio settings, mostly with real files
 * in a temporary folder. The fixture gives load() and save() the same path and the same key
 * protection: a save protects the stream keys and replaces the file, while a load parses it,
 * recovers the keys, normalizes the layers and gives StudioConfig::defaults() when the text is
 * unacceptable. Other tests work on text and records in memory. Those that change process-wide
 * state, such as the file size limit, environment or working folder, put it back themselves.
 */
#include "core/config_file.hpp"

#include "support/temp_dir.hpp"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace vl::core;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// dir has to stay the first member: path and protection are initialized from it, and members are
// destroyed in reverse order. Building the fixture creates neither the config nor the data folder,
// which the first test relies on.
struct ConfigFileTest : testing::Test {
    TempDir dir;
    fs::path path = dir / "config" / "vintralume" / "studio" / "config.json";
    std::unique_ptr<vl::platform::DataProtection> protection = vl::platform::make_data_protection(dir / "data");

    StudioConfig load() { return load_config(path, *protection); }
    vl::Status save(const StudioConfig& c) { return save_config(c, path, *protection); }
    // Places text at the settings path without going through a save, for content that a save would
    // not write. The folders are made here because no save may have run yet.
    void write(std::string_view text)
    {
        fs::create_directories(path.parent_path());
        write_file(path, text);
    }
    StudioConfig load_text(std::string_view text)
    {
        write(text);
        return load();
    }
};

TEST_F(ConfigFileTest, MissingFileGivesDefaultsAndFirstSaveCreatesPrivateFolders)
{
    EXPECT_EQ(load(), StudioConfig::defaults());
    // Loading a missing file must not leave anything on disk, neither the settings folder nor the
    // one for the key.
    EXPECT_FALSE(fs::exists(dir / "config"));
    EXPECT_FALSE(fs::exists(dir / "data"));

    ASSERT_TRUE(save(StudioConfig::defaults()));
    // The outermost and the innermost of the created folders are both checked, so private rights
    // have to apply along the new chain and not just to the last folder.
    EXPECT_EQ(mode_of(dir / "config"), 0700u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    // No stream key: no key file either.
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_EQ(load(), StudioConfig::defaults());
    // Only the settings file is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, SavedDefaultsMatchGoldenByteForByte)
{
    ASSERT_TRUE(save(StudioConfig::defaults()));
    std::string text = read_file(path);
    // Comparing bytes instead of parsed records also fixes the order of the keys, the indentation
    // and the absence of a final newline.
    EXPECT_EQ(text, read_file(fs::path(VL_TEST_DATA_DIR) / "config_defaults.json"));
    EXPECT_TRUE(text.starts_with("{\n  \"active_scene_index\""));
    EXPECT_EQ(text.back(), '}');

    // serialize_config appends to the string it is given, so what was there stays in front.
    std::string sink = "kept:";
    ASSERT_TRUE(serialize_config(StudioConfig::defaults(), sink));
    EXPECT_EQ(sink, "kept:" + text);
}

TEST(ConfigText, FloatsPrintShortestWithAFractionAndNullWhenNotFinite)
{
    // The shorter notation wins: 1e+05 has five characters against six for 100000, while 12345 is
    // shorter as plain digits. Plain digits without a fraction get .0 added.
    const std::pair<float, const char*> cases[] = {
        {85.0f, "85.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.72f, "0.72"},
        {0.1f, "0.1"},
        {-1.5f, "-1.5"},
        {12345.0f, "12345.0"},
        {100000.0f, "1e+05"},
        {1e-5f, "1e-05"},
        {1e10f, "1e+10"},
        {FLT_MAX, "3.4028235e+38"},
        {-FLT_MAX, "-3.4028235e+38"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
        {NAN, "null"},
    };
    for (const auto& [value, printed] : cases) {
        StudioConfig config = StudioConfig::defaults();
        config.audio_channels[0].gain_percent = value;
        std::string text;
        ASSERT_TRUE(serialize_config(config, text));
        // The comma and newline belong to the search, so that 0.1 cannot match the start of a
        // longer number.
        EXPECT_NE(text.find(std::string("\"gain_percent\": ") + printed + ",\n"), std::string::npos)
            << printed;
        if (std::isfinite(value)) {
            StudioConfig back = parse_config(text).value();
            // -0.0 and 0.0 compare equal, so the sign needs its own check.
            EXPECT_EQ(std::signbit(back.audio_channels[0].gain_percent), std::signbit(value));
            EXPECT_EQ(back.audio_channels[0].gain_percent, value);
        }
    }
}

TEST(ConfigText, StringsEscapeQuotesBackslashesAndControlsOnly)
{
    StudioConfig config;
    // The explicit length keeps the bytes from the embedded zero onwards, which a plain C string
    // would lose. It counts UTF-8 bytes: é takes two and ✓ three, which gives 24 in all.
    Scene scene {"id", "c", std::string("a\"b\\c/d\b\t\n\f\r\x01\x1f\x7f é ✓\0z", 24), {}};
    config.scenes.push_back(scene);
    std::string text;
    ASSERT_TRUE(serialize_config(config, text));
    EXPECT_NE(text.find(R"("name": "a\"b\\c/d\b\t\n\f\r\u0001\u001f)" "\x7f"
                        R"( é ✓\u0000z")"),
              std::string::npos)
        << text;
    EXPECT_EQ(parse_config(text).value(), config);
    // Empty lists stay on the line of their key.
    EXPECT_NE(text.find("\"sources\": []\n    }\n  ],\n  \"audio_channels\": [],\n"), std::string::npos) << text;

    // The byte FF never occurs in valid UTF-8, so printing fails, and it must not leave half a
    // document in the output.
    config.scenes[0].name = "\xff";
    text.clear();
    EXPECT_FALSE(serialize_config(config, text));
    EXPECT_EQ(text, "");
}

// A small valid file; its parts are replaced by the cases below.
struct FileParts {
    std::string layer = R"({"id": "l", "name": "Capa", "kind": "Camera", "visible": true, "locked": false,
                            "x": 0.1, "y": 0.2, "w": 0.3, "h": 0.4, "text": "", "image_path": "p.png"})";
    std::string channel = R"({"id": "a", "name": "Mic", "gain_percent": 50.5, "muted": true})";
    std::string destination = R"({"id": "d", "label": "L", "platform": "Twitch", "ingest_url": "rtmp://h/app/",
                                  "stream_key": "", "canvas": "Vertical9x16", "enabled": false})";
    std::string output = R"({"resolution": "P1080", "fps": 60, "video_bitrate_kbps": 6000,
        "audio_bitrate_kbps": 160, "enable_vertical_canvas": true, "record_local_mp4": true,
        "adaptive_bitrate": true, "selected_gpu_index": 1, "selected_display_index": 2,
        "selected_camera_index": 3, "recording_dir": "/rec", "auto_update": false})";
    std::string top_extra;

    std::string text() const
    {
        // top_extra lands between the output record and the last brace, so it has to begin with a
        // comma when it is not empty.
        return R"({"active_scene_index": 7, "scenes": [{"id": "s", "code": "C", "name": "N", "sources": [)" + layer +
               R"(]}], "audio_channels": [)" + channel + R"(], "destinations": [)" + destination +
               R"(], "output": )" + output + top_extra + "}";
    }
};

// The record that the unedited FileParts text must load to. The two have to be changed together,
// since the cases below edit one and compare with the other. The last value of the channel has no
// key in that text.
StudioConfig parts_record()
{
    StudioConfig c;
    c.active_scene_index = 7;
    SourceItem layer {"l", "Capa", SourceKind::Camera, true, false, 0.1f, 0.2f, 0.3f, 0.4f, "", "p.png"};
    c.scenes.push_back(Scene {"s", "C", "N", {layer}});
    c.audio_channels.push_back(AudioChannel {"a", "Mic", 50.5f, true, 0.0f});
    c.destinations.push_back(StreamDestination {"d", "L", StreamPlatform::Twitch, "rtmp://h/app/", "",
                                                CanvasOrientation::Vertical9x16, false});
    c.output = OutputProfile {Resolution::P1080, 60, 6000, 160, true, true, true, 1, 2, 3, "/rec", false};
    return c;
}

// Changes the first match only. A fragment that is not found counts as a test failure, because the
// case would otherwise quietly check the unedited text.
std::string replace(std::string text, std::string_view from, std::string_view to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(ConfigFileTest, FileTextLoadsAsOrFallsBackToDefaults)
{
    using Edit = std::function<void(StudioConfig&)>;
    // An edit that does nothing expects exactly parts_record(), and an empty optional expects the
    // defaults.
    const Edit as_parts = [](StudioConfig&) {};
    const std::optional<Edit> defaults;
    const FileParts p;
    // The member pointer selects which part to edit. The edit is made on a copy, so p stays the
    // valid starting point for every case.
    auto with = [&](std::string FileParts::*part, std::string_view from, std::string_view to) {
        FileParts changed = p;
        changed.*part = replace(changed.*part, from, to);
        return changed.text();
    };
    auto layer = [&](std::string_view from, std::string_view to) { return with(&FileParts::layer, from, to); };
    auto channel = [&](std::string_view from, std::string_view to) { return with(&FileParts::channel, from, to); };
    // The first match decides what is edited: "60" hits the fps value, because it comes before
    // 6000 and 160 in the text.
    auto output = [&](std::string_view from, std::string_view to) { return with(&FileParts::output, from, to); };
    auto top = [&](std::string extra) {
        FileParts changed = p;
        changed.top_extra = std::move(extra);
        return changed.text();
    };
    // 100000 arrays inside each other: skipping an unknown value must not use up the stack by
    // going one call deeper per level.
    const std::string deep_unknown = std::string(100000, '[') + std::string(100000, ']');

    struct Case {
        std::string name;
        std::string text;
        std::optional<Edit> expect; // none: the whole file gives the defaults
    };
    // One unacceptable value discards the whole file, not just its field. Range limits are exact
    // for integers: fps 4294967295 is kept and 4294967296 is refused. Gains are more lenient: 1e39
    // fits a 64-bit float but not a 32-bit one and becomes FLT_MAX, while 1e400 fits neither and
    // is refused. Unknown keys may repeat and hold anything that is valid JSON; known keys may not
    // repeat, even when one is spelled with an escape. An active index past the scenes is kept as
    // it is.
    const Case cases[] = {
        {"the small file", p.text(), as_parts},
        {"empty file", "", defaults},
        {"only white space", " \t\r\n", defaults},
        {"only {}", "{}", defaults},
        {"white space around", " \r\n\t" + p.text() + "\n\n \t\r\n", as_parts},
        {"byte-order mark", "\xEF\xBB\xBF" + p.text(), defaults},
        {"a second value after it", p.text() + "\n{}", defaults},
        {"text after it", p.text() + " x", defaults},
        {"not JSON", "{\"active_scene_index\": 7,", defaults},
        {"layer with only the required keys",
         with(&FileParts::layer, p.layer,
              R"({"id": "l", "name": "Capa", "kind": "Camera", "visible": true, "locked": false})"),
         [](StudioConfig& c) {
             // A layer without a box covers the full canvas: corner at 0, 0 and size 1 by 1.
             auto& s = c.scenes[0].sources[0];
             s.x = 0, s.y = 0, s.w = 1, s.h = 1, s.text = "", s.image_path = "";
         }},
        {"text layer with only the required keys takes its name as text",
         with(&FileParts::layer, p.layer,
              R"({"id": "l", "name": "Capa", "kind": "TextOverlay", "visible": true, "locked": false})"),
         [](StudioConfig& c) {
             // The box defaults are the same as for other kinds, but a text layer may not end up
             // blank, so the missing text is filled with the name.
             auto& s = c.scenes[0].sources[0];
             s.kind = SourceKind::TextOverlay;
             s.x = 0, s.y = 0, s.w = 1, s.h = 1, s.text = "Capa", s.image_path = "";
         }},
        {"layer without a required key", layer(R"("locked": false,)", ""), defaults},
        {"output without its optional keys",
         output(R"(,
        "selected_camera_index": 3, "recording_dir": "/rec", "auto_update": false)",
                ""),
         [](StudioConfig& c) {
             // The expected values all differ from the small file, which has 3, "/rec" and false,
             // so leftovers of the old text would be noticed.
             c.output.selected_camera_index = 0;
             c.output.recording_dir.reset();
             c.output.auto_update = true;
         }},
        {"output without fps", output(R"("fps": 60,)", ""), defaults},
        {"recording_dir null", output(R"("/rec")", "null"), [](StudioConfig& c) { c.output.recording_dir.reset(); }},
        {"null for a text", layer(R"("p.png")", "null"), defaults},
        {"null for a number", channel("50.5", "null"), defaults},
        {"fps as a fraction", output("60", "30.0"), defaults},
        {"fps in exponent form", output("60", "6e1"), defaults},
        {"fps negative", output("60", "-1"), defaults},
        {"fps minus zero", output("60", "-0"), defaults},
        {"fps as a string", output("60", "\"60\""), defaults},
        {"fps at the top of u32", output("60", "4294967295"), [](StudioConfig& c) { c.output.fps = 4294967295u; }},
        {"fps past u32", output("60", "4294967296"), defaults},
        {"index at the top of u64", output(R"("selected_gpu_index": 1)", R"("selected_gpu_index": 18446744073709551615)"),
         [](StudioConfig& c) { c.output.selected_gpu_index = UINT64_MAX; }},
        {"index past u64", output(R"("selected_gpu_index": 1)", R"("selected_gpu_index": 18446744073709551616)"),
         defaults},
        {"bool as a number", channel("true", "1"), defaults},
        {"gain as an integer", channel("50.5", "85"), [](StudioConfig& c) { c.audio_channels[0].gain_percent = 85.0f; }},
        {"gain in exponent form", channel("50.5", "1.25E2"),
         [](StudioConfig& c) { c.audio_channels[0].gain_percent = 125.0f; }},
        {"gain negative", channel("50.5", "-20"), [](StudioConfig& c) { c.audio_channels[0].gain_percent = -20.0f; }},
        {"gain past a 64-bit float", channel("50.5", "1e400"), defaults},
        {"gain past a 32-bit float is kept finite", channel("50.5", "1e39"),
         [](StudioConfig& c) { c.audio_channels[0].gain_percent = FLT_MAX; }},
        {"negative gain past a 32-bit float", channel("50.5", "-1e39"),
         [](StudioConfig& c) { c.audio_channels[0].gain_percent = -FLT_MAX; }},
        {"kind as a one-key object with null", layer(R"("Camera")", R"({"Camera": null})"), as_parts},
        {"kind in lower case", layer(R"("Camera")", R"("camera")"), defaults},
        {"kind object with a value", layer(R"("Camera")", R"({"Camera": 1})"), defaults},
        {"kind object with two keys", layer(R"("Camera")", R"({"Camera": null, "Image": null})"), defaults},
        {"kind object with no key", layer(R"("Camera")", R"({})"), defaults},
        {"unknown variant", with(&FileParts::destination, "Twitch", "Twitter"), defaults},
        {"resolution as an object", output(R"("P1080")", R"({"P2160": null})"),
         [](StudioConfig& c) { c.output.resolution = Resolution::P2160; }},
        {"a field key twice", layer(R"("name": "Capa",)", R"("name": "Capa", "name": "Capa",)"), defaults},
        {"a field key twice through an escape", layer(R"("name": "Capa",)", R"("name": "Capa", "n\u0061me": "B",)"),
         defaults},
        {"a key in another case is unknown", layer(R"("name": "Capa",)", R"("name": "Capa", "Name": "B",)"), as_parts},
        {"an escaped field key", layer(R"("name")", R"("n\u0061me")"), as_parts},
        {"an unknown key twice with nested values",
         top(R"(, "extra": {"a": [1, {"b": null}], "a": 2}, "extra": [true, "x", -1.5e300])"), as_parts},
        {"an unknown key with deeply nested arrays", top(", \"extra\": " + deep_unknown), as_parts},
        {"a malformed unknown value", top(R"(, "extra": [1,])"), defaults},
        {"invalid UTF-8 in a text", layer("\"Capa\"", "\"Ca\xffpa\""), defaults},
        {"invalid UTF-8 in an unknown value", top(", \"extra\": \"\xc0\xaf\""), defaults},
        {"a lone surrogate escape", layer("\"Capa\"", R"("Ca\ud800pa")"), defaults},
        {"escapes in a text", layer("\"Capa\"", R"("C\u00e1pa\n\"\/")"),
         [](StudioConfig& c) { c.scenes[0].sources[0].name = "C\xc3\xa1pa\n\"/"; }},
        {"channel as an array of its values", channel(p.channel, R"(["a", "Mic", 50.5, true])"), as_parts},
        {"channel array missing a value", channel(p.channel, R"(["a", "Mic", 50.5])"), defaults},
        {"channel array with a value too many", channel(p.channel, R"(["a", "Mic", 50.5, true, 1])"), defaults},
        {"layer array without its optional tail", layer(p.layer, R"(["l", "Capa", "Image", false, true, 0.5])"),
         [](StudioConfig& c) {
             // The array gives x as 0.5 and stops there, so w takes its default of 1. A full-width
             // layer has no room to the right, and normalizing moves x back to 0.
             c.scenes[0].sources[0] = SourceItem {"l", "Capa", SourceKind::Image, false, true, 0.0f, 0, 1, 1, "", ""};
         }},
        {"the whole file as arrays",
         R"([7, [["s", "C", "N", [["l", "Capa", {"Camera": null}, true, false, 0.1, 0.2, 0.3, 0.4, "", "p.png"]]]],
             [["a", "Mic", 50.5, true]],
             [["d", "L", "Twitch", "rtmp://h/app/", "", "Vertical9x16", false]],
             ["P1080", 60, 6000, 160, true, true, true, 1, 2, 3, "/rec", false]])",
         as_parts},
        {"output array without its optional tail", output(p.output, R"(["P1080", 60, 6000, 160, true, true, true, 1, 2])"),
         [](StudioConfig& c) {
             // The array ends after its ninth value; the last three fields take the same defaults
             // as keys left out of an object.
             c.output.selected_camera_index = 0;
             c.output.recording_dir.reset();
             c.output.auto_update = true;
         }},
        {"a record as a string", channel(p.channel, "\"a\""), defaults},
        {"an active index past the scenes", replace(p.text(), "7,", "9,"),
         [](StudioConfig& c) { c.active_scene_index = 9; }},
        {"no scenes", replace(p.text(), "\"scenes\": [{", "\"scenes\": [], \"x\": [{"),
         [](StudioConfig& c) { c.scenes.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StudioConfig loaded = load_text(c.text);
        if (!c.expect) {
            EXPECT_EQ(loaded, StudioConfig::defaults());
            continue;
        }
        // Built anew for each case, because the edit changes the record in place.
        StudioConfig expected = parts_record();
        (*c.expect)(expected);
        EXPECT_EQ(loaded, expected);
        for (const auto& ch : loaded.audio_channels)
            EXPECT_EQ(ch.level, 0.0f);
    }
}

TEST(Normalize, ResetsClampsAndFillsBlankTexts)
{
    struct Case {
        const char* name;
        SourceKind kind;
        float x, y, w, h;
        const char* text;
        float ex, ey, ew, eh;
        const char* etext;
    };
    // A width of 0.02 already resets the whole box to the default of its kind, while 0.05 only
    // grows to the camera minimum of 0.08 by 0.06 where it stands. Size is settled before
    // position: an image 2.0 wide at x 0.3 is first cut to 1, which leaves x only 0. A camera at
    // 0.9 with width 0.5 moves to 1 - 0.5 = 0.5.
    const Case cases[] = {
        {"degenerate camera", SourceKind::Camera, 0.1f, 0.1f, 0.01f, 0.5f, "", 0.72f, 0.64f, 0.25f, 0.30f, ""},
        {"small camera grows in place", SourceKind::Camera, 0.1f, 0.2f, 0.05f, 0.05f, "", 0.1f, 0.2f, 0.08f, 0.06f, ""},
        {"at the reset threshold", SourceKind::Camera, 0.1f, 0.2f, 0.02f, 0.5f, "", 0.72f, 0.64f, 0.25f, 0.30f, ""},
        {"past the right edge", SourceKind::Camera, 0.9f, 0.1f, 0.5f, 0.5f, "", 0.5f, 0.1f, 0.5f, 0.5f, ""},
        {"left of the canvas", SourceKind::Camera, -0.3f, -0.1f, 0.5f, 0.5f, "", 0.0f, 0.0f, 0.5f, 0.5f, ""},
        {"larger than the canvas", SourceKind::Image, 0.3f, 0.3f, 2.0f, 1.5f, "", 0.0f, 0.0f, 1.0f, 1.0f, ""},
        {"infinite size", SourceKind::Image, INFINITY, -INFINITY, INFINITY, INFINITY, "", 0, 0, 1, 1, ""},
        {"degenerate image", SourceKind::Image, 0.5f, 0.5f, 0.0f, 0.0f, "", 0.03f, 0.05f, 0.20f, 0.20f, ""},
        {"degenerate display", SourceKind::DisplayCapture, 0.5f, 0.5f, 0.5f, -1.0f, "", 0, 0, 1, 1, ""},
        {"degenerate window", SourceKind::WindowCapture, 0.5f, 0.5f, 0.0f, 0.5f, "", 0, 0, 1, 1, ""},
        {"degenerate web overlay", SourceKind::WebOverlay, 0.5f, 0.5f, 0.5f, 0.0f, "", 0, 0, 1, 1, ""},
        {"degenerate text bar", SourceKind::TextOverlay, 0.5f, 0.5f, 0.5f, 0.01f, "hola", 0.02f, 0.85f, 0.44f, 0.10f,
         "hola"},
        {"blank text bar", SourceKind::TextOverlay, 0.1f, 0.1f, 0.5f, 0.5f, "   ", 0.1f, 0.1f, 0.5f, 0.5f, " Nombre "},
        {"text bar of Unicode spaces", SourceKind::TextOverlay, 0.1f, 0.1f, 0.5f, 0.5f, "\u3000\u00a0\n", 0.1f, 0.1f,
         0.5f, 0.5f, " Nombre "},
        {"empty text bar", SourceKind::TextOverlay, 0.1f, 0.1f, 0.5f, 0.5f, "", 0.1f, 0.1f, 0.5f, 0.5f, " Nombre "},
        {"text bar with a letter", SourceKind::TextOverlay, 0.1f, 0.1f, 0.5f, 0.5f, " a ", 0.1f, 0.1f, 0.5f, 0.5f,
         " a "},
        {"display keeps an empty text", SourceKind::DisplayCapture, 0, 0, 1, 1, "", 0, 0, 1, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StudioConfig config;
        config.scenes.push_back(Scene {"s", "c", "n", {}});
        // The spaces around the name show that a blank text is replaced by the name as it stands,
        // without trimming.
        config.scenes[0].sources.push_back(SourceItem {"id", " Nombre ", c.kind, true, false, c.x, c.y, c.w, c.h,
                                                       c.text, ""});
        normalize_sources(config);
        const SourceItem& s = config.scenes[0].sources[0];
        EXPECT_EQ(s.x, c.ex);
        EXPECT_EQ(s.y, c.ey);
        EXPECT_EQ(s.w, c.ew);
        EXPECT_EQ(s.h, c.eh);
        EXPECT_EQ(s.text, c.etext);
    }

    // The defaults are already normal.
    StudioConfig defaults = StudioConfig::defaults();
    // If this changed anything, saving the defaults and loading them again would give a different
    // record from starting without a file.
    normalize_sources(defaults);
    EXPECT_EQ(defaults, StudioConfig::defaults());
}

// Gives the defaults with the stream keys of their first two destinations set. The defaults must
// therefore hold at least two destinations.
StudioConfig with_keys(std::string main_key, std::string youtube_key = "")
{
    StudioConfig config = StudioConfig::defaults();
    config.destinations[0].stream_key = std::move(main_key);
    config.destinations[1].stream_key = std::move(youtube_key);
    return config;
}

TEST_F(ConfigFileTest, StreamKeysAreStoredProtected)
{
    StudioConfig config = with_keys("live_4f9a2c_SECRET", "yt-abcd-efgh");
    ASSERT_TRUE(save(config));
    std::string text = read_file(path);
    for (std::string key : {"live_4f9a2c_SECRET", "yt-abcd-efgh"}) {
        EXPECT_EQ(text.find(key), std::string::npos);
        // Nor its Base64 at any of the three alignments.
        for (size_t skip = 0; skip < 3; ++skip) {
            static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            // Base64 turns three bytes into four characters, so the same key looks different
            // depending on its offset within the encoded data. Dropping 0, 1 or 2 leading bytes
            // produces each of these forms.
            std::string part = key.substr(skip), b64;
            // Leftover bytes that do not fill a group are not encoded, since their characters
            // would depend on what follows the key.
            for (size_t i = 0; i + 3 <= part.size(); i += 3) {
                // The casts keep bytes from being sign-extended. The three bytes form one 24-bit
                // number, which the loop below cuts into six-bit pieces from the top down.
                uint32_t v = (uint8_t(part[i]) << 16) | (uint8_t(part[i + 1]) << 8) | uint8_t(part[i + 2]);
                for (int s = 18; s >= 0; s -= 6)
                    b64 += alphabet[(v >> s) & 63];
            }
            // Skips the first group and looks for the next eight characters, which stand for six
            // bytes of the key. The shorter key has 12 bytes: with two dropped, 10 remain, giving
            // three whole groups or 12 characters, just enough for this piece.
            EXPECT_EQ(text.find(b64.substr(4, 8)), std::string::npos) << b64;
        }
    }
    EXPECT_NE(text.find(std::string("\"stream_key\": \"") + std::string(protected_key_marker)), std::string::npos);
    EXPECT_NE(text.find("\"stream_key\": \"\","), std::string::npos); // the empty one stays empty

    EXPECT_EQ(load(), config);
    // Loading writes nothing.
    auto key_time = fs::last_write_time(dir / "data" / "secret.key");
    auto file_text = read_file(path);
    EXPECT_EQ(load(), config);
    EXPECT_EQ(fs::last_write_time(dir / "data" / "secret.key"), key_time);
    EXPECT_EQ(read_file(path), file_text);
}

TEST_F(ConfigFileTest, PlainKeyLoadsAndIsProtectedAtTheNextSave)
{
    std::string text;
    // Printing alone does not protect anything, so this gives a file with the key in plain text,
    // which a load has to accept.
    ASSERT_TRUE(serialize_config(with_keys("plain-key-123"), text));
    write(text);
    StudioConfig loaded = load();
    EXPECT_EQ(loaded, with_keys("plain-key-123"));
    EXPECT_FALSE(fs::exists(dir / "data")); // loading makes no key

    ASSERT_TRUE(save(loaded));
    EXPECT_EQ(read_file(path).find("plain-key-123"), std::string::npos);
    EXPECT_EQ(load(), loaded);
}

TEST_F(ConfigFileTest, KeyThatCannotBeUnprotectedLoadsEmptyAndTheRestLoads)
{
    ASSERT_TRUE(save(with_keys("first-key", "second-key")));
    std::string text = read_file(path);
    size_t marked = text.find(protected_key_marker);
    ASSERT_NE(marked, std::string::npos);
    size_t inside = marked + protected_key_marker.size() + 10;
    // The first marker belongs to the first destination. One letter is swapped for another, so the
    // text can still be decoded but its content is damaged, and only that key may be lost.
    text[inside] = text[inside] == 'A' ? 'B' : 'A';
    write(text);
    EXPECT_EQ(load(), with_keys("", "second-key"));

    // A marked key that is not Base64 at all.
    write(replace(text, std::string(protected_key_marker), std::string(protected_key_marker) + "*"));
    EXPECT_EQ(load(), with_keys("", "second-key"));

    // Another user's key file (or a copied settings folder): every key loads empty.
    ASSERT_TRUE(save(with_keys("first-key", "second-key")));
    // The second argument is a user id other than that of this process, so the key file written by
    // the save above counts as belonging to someone else.
    auto foreign = vl::platform::make_data_protection(dir / "data", ::geteuid() + 1);
    EXPECT_EQ(load_config(path, *foreign), with_keys("", ""));
    auto other_machine = vl::platform::make_data_protection(dir / "elsewhere");
    // Protecting something first gives the other folder a key of its own, so the load meets a
    // wrong key and not just a missing one.
    ASSERT_TRUE(other_machine->protect("x"));
    EXPECT_EQ(load_config(path, *other_machine), with_keys("", ""));
}

// Fails in both directions, which shows what a save does without protection and also whether it
// asks for protection when all keys are empty.
struct FailingProtection : vl::platform::DataProtection {
    vl::Result<std::string> protect(std::string_view) override { return vl::fail("sin clave"); }
    vl::Result<std::string> unprotect(std::string_view) override { return vl::fail("sin clave"); }
};

TEST_F(ConfigFileTest, FailedProtectionLeavesTheFileUntouched)
{
    ASSERT_TRUE(save(StudioConfig::defaults()));
    std::string before = read_file(path);
    FailingProtection failing;
    auto saved = save_config(with_keys("k"), path, failing);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().outermost(), "No se pudo proteger la clave de transmisión");
    EXPECT_EQ(read_file(path), before);
    // Empty keys need no protection.
    EXPECT_TRUE(save_config(StudioConfig::defaults(), path, failing));
}

TEST_F(ConfigFileTest, SaveUnderARegularFileFailsAndKeepsIt)
{
    fs::path plain = dir / "plain";
    write_file(plain, "old content");
    // The path leads through a regular file as if it were a folder, so creating "studio" below it
    // fails.
    auto saved = save_config(StudioConfig::defaults(), plain / "studio" / "config.json", *protection);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().outermost(), "mkdir fallo");
    // Error 20 is ENOTDIR on Linux; the cause has to stay in the chain behind the outer message.
    EXPECT_NE(saved.error().chain().find("os error 20"), std::string::npos) << saved.error().chain();
    EXPECT_EQ(read_file(plain), "old content");
}

TEST_F(ConfigFileTest, WriteFailingHalfWayKeepsThePreviousFile)
{
    // The index of 2 sets this record apart from the defaults, so the last check proves that the
    // old file was read and not replaced by a fallback.
    StudioConfig first = with_keys("");
    first.active_scene_index = 2;
    ASSERT_TRUE(save(first));
    std::string before = read_file(path);

    // A file size limit makes the write of the new file fail part of the way (also as root).
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, write() returns an error that the save can handle.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto saved = save(StudioConfig::defaults());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are restored before any check of the result, because a failed ASSERT
    // returns at once and would leave later tests with the small limit.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().outermost(), "write fallo");
    EXPECT_EQ(read_file(path), before);
    // The one entry left is the settings file itself, so the partly written file was removed after
    // the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(load(), first);
}

TEST_F(ConfigFileTest, InvalidFileIsMovedAsideBeforeTheFirstSave)
{
    write("{\"active_scene_index\": 1, broken");
    EXPECT_EQ(load(), StudioConfig::defaults());
    ASSERT_TRUE(save(StudioConfig::defaults()));
    fs::path bad = path;
    // += extends the file name to config.json.bad, where / would name an entry inside config.json.
    bad += ".bad";
    EXPECT_EQ(read_file(bad), "{\"active_scene_index\": 1, broken");
    EXPECT_EQ(load(), StudioConfig::defaults());

    // A valid file is simply replaced; the kept bad file stays as it was.
    StudioConfig changed = StudioConfig::defaults();
    changed.active_scene_index = 2;
    ASSERT_TRUE(save(changed));
    EXPECT_EQ(load(), changed);
    EXPECT_EQ(read_file(bad), "{\"active_scene_index\": 1, broken");

    // An unreadable one (here a folder in its place) is moved aside too.
    fs::remove(path);
    // With the earlier .bad file gone, whatever is found under that name below must come from this
    // second move.
    fs::remove(bad);
    fs::create_directory(path);
    write_file(path / "inside", "x");
    EXPECT_EQ(load(), StudioConfig::defaults());
    ASSERT_TRUE(save(changed));
    EXPECT_EQ(read_file(bad / "inside"), "x");
    EXPECT_EQ(load(), changed);
}

TEST_F(ConfigFileTest, OverflowingGainRoundTripsThroughSaveAndLoad)
{
    std::string text;
    ASSERT_TRUE(serialize_config(StudioConfig::defaults(), text));
    // 1e39 lies above the largest 32-bit float, about 3.4e38. If the load kept it as infinity, the
    // next save would have no number to print for it.
    write(replace(text, "\"gain_percent\": 85.0", "\"gain_percent\": 1e39"));
    StudioConfig first = load();
    EXPECT_EQ(first.audio_channels[0].gain_percent, FLT_MAX);
    ASSERT_TRUE(save(first));
    StudioConfig second = load();
    // Checked apart from the equality below, so that a second load which rejected the saved text
    // is reported as a fallback to the defaults.
    EXPECT_NE(second, StudioConfig::defaults());
    EXPECT_EQ(second, first);
}

// The printer writes non-finite floats as null, which no load accepts: a save replaces them by
// the nearest value a load keeps, so the file never falls back to the defaults.
TEST_F(ConfigFileTest, NonFiniteValuesAreSavedAsTheNearestValueALoadKeeps)
{
    StudioConfig settings = StudioConfig::defaults();
    settings.active_scene_index = 1;
    // The lines below index the first source and the first two channels, so the test stops here if
    // the defaults no longer hold them.
    ASSERT_FALSE(settings.scenes.empty());
    ASSERT_FALSE(settings.scenes[0].sources.empty());
    ASSERT_GE(settings.audio_channels.size(), 2u);
    SourceItem& layer = settings.scenes[0].sources[0];
    layer.x = NAN, layer.y = NAN, layer.w = INFINITY, layer.h = NAN;
    settings.audio_channels[0].gain_percent = -INFINITY;
    settings.audio_channels[1].gain_percent = NAN;
    ASSERT_TRUE(save(settings));
    EXPECT_EQ(read_file(path).find("\"x\": null"), std::string::npos);

    StudioConfig loaded = load();
    EXPECT_EQ(loaded.active_scene_index, 1u);
    const SourceItem& back = loaded.scenes[0].sources[0];
    // x, y, h: their defaults; w: the largest float, clamped to the canvas by the load.
    EXPECT_EQ(back.x, 0.0f);
    EXPECT_EQ(back.y, 0.0f);
    EXPECT_EQ(back.w, 1.0f);
    EXPECT_EQ(back.h, 1.0f);
    // Minus infinity has a nearest finite value, -FLT_MAX. NaN has none, so the gain takes 100
    // instead.
    EXPECT_EQ(loaded.audio_channels[0].gain_percent, -FLT_MAX);
    EXPECT_EQ(loaded.audio_channels[1].gain_percent, 100.0f);
    EXPECT_EQ(loaded.destinations, settings.destinations);
    // The caller's record is not changed by the save.
    EXPECT_TRUE(std::isnan(settings.audio_channels[1].gain_percent));
}

// Saves killed half-way leave "config.json.XXXXXX": the next load removes those older than a minute.
TEST_F(ConfigFileTest, LoadRemovesStaleTemporaryFilesOfKilledSaves)
{
    ASSERT_TRUE(save(StudioConfig::defaults()));
    fs::path folder = path.parent_path();
    const char* old_names[] = {"config.json.AbC123", "config.json.zzzzzz"};
    // Each name fails one condition: Fresh1 is too recent, "bad" and "abc" are shorter than six
    // characters, "other.json" is another file, "AbC12-" contains a character that is neither
    // letter nor digit, and "AbC1234" has seven.
    const char* kept_names[] = {"config.json.Fresh1", "config.json.bad", "config.json.abc", "other.json.AbC123",
                                "config.json.AbC12-", "config.json.AbC1234"};
    for (const char* name : old_names)
        write_file(folder / name, "{");
    for (const char* name : kept_names)
        write_file(folder / name, "{");
    fs::create_symlink(dir / "elsewhere", folder / "config.json.Link00");
    auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : old_names)
        fs::last_write_time(folder / name, an_hour_ago);
    // All but the fresh file are aged as well, so only their names can keep them from being
    // removed.
    for (const char* name : kept_names)
        if (std::string_view(name) != "config.json.Fresh1")
            fs::last_write_time(folder / name, an_hour_ago);

    EXPECT_EQ(load(), StudioConfig::defaults());
    for (const char* name : old_names)
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const char* name : kept_names)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    // The link points to a path that does not exist. exists() follows links and would give false
    // here, so the link itself is checked.
    EXPECT_TRUE(fs::is_symlink(folder / "config.json.Link00"));
}

TEST(ConfigPath, FollowsXdgConfigHomeElseHomeElseWorkingFolder)
{
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied because changing the environment can invalidate what getenv returned.
    // The two pointers are used later only to tell a variable that was unset from one that was
    // empty.
    std::string config = saved_config ? saved_config : "", home = saved_home ? saved_home : "";

    ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
    EXPECT_EQ(config_path(), fs::path("/x/conf/vintralume/studio/config.json"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(config_path(), fs::path("/home/u/.config/vintralume/studio/config.json"));
    ::unsetenv("HOME");
    EXPECT_EQ(config_path(), fs::path("./vintralume/studio/config.json"));

    // Then the file is read and written below the working folder.
    TempDir dir;
    fs::path saved_cwd = fs::current_path();
    // Both variables are still unset, so the default path is relative and the calls without a path
    // argument work inside this temporary folder.
    fs::current_path(dir.path());
    EXPECT_EQ(load_config(), StudioConfig::defaults());
    StudioConfig changed = StudioConfig::defaults();
    changed.active_scene_index = 1;
    // These checks use EXPECT, which does not return early, so a failure still reaches the lines
    // that restore the folder and the variables.
    EXPECT_TRUE(save_config(changed));
    EXPECT_TRUE(fs::is_regular_file(dir / "vintralume" / "studio" / "config.json"));
    EXPECT_EQ(load_config(), changed);
    // The process leaves the temporary folder before dir is destroyed at the end of the test.
    fs::current_path(saved_cwd);

    // A variable that was not set before is removed again instead of being left as an empty
    // string.
    saved_config ? ::setenv("XDG_CONFIG_HOME", config.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

} // namespace
