/*
 * Tests the text bars drawn over the video, from the font up to the finished bitmap. The first
 * tests pin the embedded font's tables and the scale from font units to pixels, on which the later
 * figures rest. Wrapping is tested with a stub measure so that its cases do not depend on the
 * font, then geometry and layout are checked as numbers. The last tests classify rendered pixels
 * by colour and follow the bitmap cache, whose references are compared by address.
 */
#include "media/text_overlay.hpp"

#include "embedded/fonts.hpp"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H
#include FT_TRUETYPE_IDS_H

#include <cmath>

namespace {

using vl::media::CompositorCaches;
using vl::media::render_text_overlay;

TEST(OverlayFont, ArchivoMetrics)
{
    struct Case {
        const char* name;
        std::span<const uint8_t> bytes;
    };
    const Case cases[] = {
        {"Regular", vl::embedded::archivo_regular_ttf()},
        {"SemiBold", vl::embedded::archivo_semibold_ttf()},
        {"Bold", vl::embedded::archivo_bold_ttf()},
        {"ExtraBold", vl::embedded::archivo_extrabold_ttf()},
    };
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    for (const auto& c : cases) {
        FT_Face face;
        // FreeType reads the font straight from this memory and does not copy it, so the bytes
        // must outlive the face.
        ASSERT_EQ(FT_New_Memory_Face(library, c.bytes.data(), static_cast<FT_Long>(c.bytes.size()), 0, &face), 0);
        EXPECT_EQ(face->units_per_EM, 1000) << c.name;
        std::string version;
        // The name table can hold the version string once per platform and language. Only
        // Microsoft records are taken, because their UTF-16BE layout is what the inner loop
        // assumes: starting at byte 1 and stepping by 2 keeps the low byte of each character.
        for (FT_UInt i = 0; i < FT_Get_Sfnt_Name_Count(face); ++i) {
            FT_SfntName name;
            if (FT_Get_Sfnt_Name(face, i, &name) == 0 && name.name_id == TT_NAME_ID_VERSION_STRING &&
                name.platform_id == TT_PLATFORM_MICROSOFT)
                for (FT_UInt k = 1; k < name.string_len; k += 2) // UTF-16BE, ASCII here
                    version += static_cast<char>(name.string[k]);
        }
        // rfind with position 0 can match only at the start, so this is a prefix test and whatever
        // follows the number is ignored.
        EXPECT_EQ(version.rfind("Version 2.001", 0), 0u) << c.name << ": " << version;
        const auto* hhea = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
        const auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        ASSERT_TRUE(hhea && os2) << c.name;
        // The hhea and OS/2 tables must agree, so that the line metrics are the same whichever
        // table a reader takes. 878 + 210 gives the 1088 units that the scale test below divides
        // by.
        EXPECT_EQ(hhea->Ascender, 878) << c.name;
        EXPECT_EQ(hhea->Descender, -210) << c.name;
        EXPECT_EQ(hhea->Line_Gap, 0) << c.name;
        EXPECT_EQ(os2->sTypoAscender, 878) << c.name;
        EXPECT_EQ(os2->sTypoDescender, -210) << c.name;
        EXPECT_EQ(os2->sTypoLineGap, 0) << c.name;
        // 128 is bit 7 of fsSelection, USE_TYPO_METRICS in the OpenType specification.
        EXPECT_TRUE(os2->fsSelection & 128) << c.name << ": typographic metrics in use";
        FT_ULong kern_length = 0;
        // With a null buffer and a zero length FreeType only reports the table's size, so a
        // nonzero result here means that the table was not found.
        EXPECT_NE(FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &kern_length), 0) << c.name << ": no kern table";
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);

    const auto* font = vl::media::overlay_font();
    ASSERT_NE(font, nullptr);
    // A second call must return the same object, so the font is not loaded anew for each caller.
    EXPECT_EQ(vl::media::overlay_font(), font);
    EXPECT_EQ(font->ascender(), 878);
    EXPECT_EQ(font->descender(), -210);
    EXPECT_EQ(font->line_gap(), 0);
    EXPECT_EQ(font->kerning(font->glyph_index('A'), font->glyph_index('V')), 0);
}

TEST(OverlayFont, ScaleIsSizeOverAscenderMinusDescender)
{
    const auto* font = vl::media::overlay_font();
    ASSERT_NE(font, nullptr);
    // At 1088 pixels one font unit is one pixel (not 1000 / 1088 of one).
    const int32_t a = font->advance(font->glyph_index('A'));
    const int32_t v = font->advance(font->glyph_index('V'));
    ASSERT_GT(a, 0);
    // Exact float equality works here because at size 1088 the scale is exactly 1 and the advances
    // are small whole numbers.
    EXPECT_EQ(vl::media::measure_text(1088.0f, "AV"), static_cast<float>(a + v));
    EXPECT_EQ(vl::media::measure_text(20.0f, "AV"), 20.0f / 1088.0f * static_cast<float>(a + v));
    EXPECT_EQ(vl::media::measure_text(20.0f, ""), 0.0f);
    // A missing character is glyph 0 and measures as glyph 0.
    EXPECT_EQ(font->glyph_index(0xE000), 0u);
    // The three bytes are the UTF-8 form of U+E000, a private-use character, so this also shows
    // that they are decoded as one character and not measured as three.
    EXPECT_EQ(vl::media::measure_text(1088.0f, "\xEE\x80\x80"), static_cast<float>(font->advance(0)));
}

// Ten pixels a character, whatever the size.
float stub_measure(float, std::string_view text)
{
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so a two-byte letter
    // such as \xC3\xB1 counts once and measures 10.
    return 10.0f * static_cast<float>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(WrapTextLines, GreedyWrapWithABreakForWideWords)
{
    // With the stub, max_width / 10 is the number of characters a line can hold, and a line
    // exactly that wide still fits: "hello world" is 11 characters and stays whole at 110. At 40,
    // "abcdefghij" leaves the piece "ij"; "ij k" measures 40 and is kept together, while "ij klm"
    // would measure 60 and is split. In the last row the limit of 60 counts letters, not bytes.
    struct Case {
        std::string text;
        float max_width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", 100, {}},
        {"hello world", 110, {"hello world"}},
        {"hello world", 100, {"hello", "world"}},
        {"a   b\tc", 100, {"a b c"}},
        {"abcdefghij k", 40, {"abcd", "efgh", "ij k"}},          // the last piece takes the next word
        {"abcdefghij klm", 40, {"abcd", "efgh", "ij", "klm"}},
        {"ab abcdefgh", 40, {"ab", "abcd", "efgh"}},             // a wide word after other words
        {"xyz", 5, {"x", "y", "z"}},                             // a character wider than the line
        {"one\n\ntwo", 100, {"one", "two"}},                     // blank lines vanish
        {"a\r\nb", 100, {"a", "b"}},                             // CR counts as white space
        {" \t ", 100, {" \t "}},                                 // nothing emitted: the whole text
        {"\xC3\xB1" "and\xC3\xBA ping\xC3\xBC" "ino", 60, {"\xC3\xB1" "and\xC3\xBA", "ping\xC3\xBC" "i", "no"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl::media::wrap_text_lines(12.0f, c.text, c.max_width, stub_measure), c.lines) << c.text;
}

TEST(TextBarGeometry, ThePartsFigures)
{
    // In each row box_width is w - left - right_margin, held at zero, and box_height is h less two
    // vertical margins: 1152 - 20 - 12 = 1120 and 108 - 20 = 88. The start sizes fit 0.44 of the
    // bar height held between 0.018 and 0.042 of the canvas height: 115 rows give 50.6, while 30
    // rows would give 13.2 and are raised to 19.44. The last two rows have no text box, one with
    // no width left and one only 9 rows high.
    struct Case {
        uint64_t w, h;
        uint32_t canvas_height;
        uint64_t stripe, left, right_margin, box_width, vertical_margin, box_height;
        float start_size;
        bool has_text_box;
    };
    const Case cases[] = {
        {1152, 108, 1080, 7, 20, 12, 1120, 10, 88, 45.36f, true},
        {100, 30, 1080, 4, 17, 12, 71, 4, 22, 19.44f, true},
        {950, 115, 1920, 7, 25, 16, 909, 11, 93, 50.6f, true},
        {3, 40, 720, 3, 13, 8, 0, 4, 32, 17.6f, false},
        {400, 17, 720, 6, 16, 8, 376, 4, 9, 12.96f, false},
    };
    for (const auto& c : cases) {
        const auto g = vl::media::text_bar_geometry(c.w, c.h, c.canvas_height);
        EXPECT_EQ(g.stripe, c.stripe) << c.w << "x" << c.h;
        EXPECT_EQ(g.left, c.left) << c.w << "x" << c.h;
        EXPECT_EQ(g.right_margin, c.right_margin) << c.w << "x" << c.h;
        EXPECT_EQ(g.box_width, c.box_width) << c.w << "x" << c.h;
        EXPECT_EQ(g.vertical_margin, c.vertical_margin) << c.w << "x" << c.h;
        EXPECT_EQ(g.box_height, c.box_height) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(g.start_size, c.start_size) << c.w << "x" << c.h;
        EXPECT_EQ(g.has_text_box, c.has_text_box) << c.w << "x" << c.h;
    }
}

TEST(TextBarLayout, ShrinksDropsSurplusLinesAndKeepsATallSingleLine)
{
    const auto* font = vl::media::overlay_font();
    ASSERT_NE(font, nullptr);
    // 100 x 30: 19.44 gives a line of 22.356 rows in a 22-row box; one shrink fits.
    const auto short_geometry = vl::media::text_bar_geometry(100, 30, 1080);
    auto short_bar = vl::media::layout_text_bar(*font, short_geometry, 30, "Hi");
    // The expected value repeats the same float multiplication, so exact equality holds; the
    // decimal figure on the next line needs a tolerance.
    EXPECT_EQ(short_bar.size, short_geometry.start_size * 0.84f);
    EXPECT_NEAR(short_bar.size, 16.3296f, 1e-4);
    EXPECT_EQ(short_bar.lines, std::vector<std::string>{"Hi"});
    EXPECT_FLOAT_EQ(short_bar.line_height, 1.15f * short_bar.size);

    // Many words in a 300 x 60 bar: four shrinks, then only floor(box / line height) lines.
    std::string words;
    for (int i = 0; i < 40; ++i)
        words += "palabra ";
    const auto geometry = vl::media::text_bar_geometry(300, 60, 1080);
    auto crowded = vl::media::layout_text_bar(*font, geometry, 60, words);
    // 60 rows * 0.44 start at 26.4, and four steps of 0.84 give about 22.18, 18.63, 15.65 and
    // 13.14. The steps are repeated in float so that the rounding matches exactly. A line is then
    // about 15.1 rows high, so a 48-row box keeps 3 lines.
    float size = 26.4f;
    for (int i = 0; i < 4; ++i)
        size = std::max(size * 0.84f, 12.0f);
    EXPECT_EQ(crowded.size, size);
    EXPECT_EQ(crowded.lines.size(), static_cast<size_t>(std::floor(48.0f / (1.15f * size))));

    // A box lower than one line at the smallest size still draws that line.
    auto tall = vl::media::layout_text_bar(*font, vl::media::text_bar_geometry(400, 18, 100), 18, "Alto");
    // Size 11 makes a line of 12.65 rows. Centred in 18 rows it would start at 2.675, above the
    // margin of 4 that is expected below.
    EXPECT_EQ(tall.size, 11.0f);
    EXPECT_EQ(tall.lines.size(), 1u);
    EXPECT_FLOAT_EQ(tall.top, 4.0f); // the margin, since the block is taller than the bar
}

struct BarCount {
    uint64_t stripe = 0, plain = 0, text = 0;
};

// Sorts the pixels by exact colour. Inside the first stripe_width columns only pixels of the
// stripe colour are counted, so a damaged stripe shows as a total below stripe_width * height.
// Further right, whatever is not exactly the background counts as text, including faint
// antialiased edges.
BarCount classify(const vl::media::RgbaBitmap& bar, uint64_t stripe_width)
{
    BarCount count;
    for (uint64_t y = 0; y < bar.height; ++y) {
        for (uint64_t x = 0; x < bar.width; ++x) {
            const uint8_t* p = bar.pixels.data() + (y * bar.width + x) * 4;
            if (x < stripe_width) {
                count.stripe += p[0] == 226 && p[1] == 169 && p[2] == 40 && p[3] == 255;
            } else if (p[0] == 29 && p[1] == 29 && p[2] == 27 && p[3] == 228) {
                ++count.plain;
            } else {
                ++count.text;
            }
        }
    }
    return count;
}

TEST(RenderTextOverlay, BarStripeAndText)
{
    CompositorCaches caches;
    // Text made only of white space must still give a full bar, with its stripe and background but
    // no glyphs.
    const auto& blank = render_text_overlay(caches, "  \n ", 300, 60, 1080);
    ASSERT_EQ(blank.pixels.size(), 300u * 60 * 4);
    auto count = classify(blank, 5);
    EXPECT_EQ(count.stripe, 5u * 60);
    EXPECT_EQ(count.text, 0u);

    const auto& text = render_text_overlay(caches, "Hola \xC3\x91" "and\xC3\xBA", 300, 60, 1080);
    count = classify(text, 5);
    EXPECT_EQ(count.stripe, 5u * 60); // never painted over
    EXPECT_GT(count.text, 300u);
    // Text pixels blend towards the light colour and raise alpha only.
    for (uint64_t i = 0; i < text.pixels.size(); i += 4)
        ASSERT_GE(text.pixels[i + 3], 228);

    // A character the font lacks is drawn as glyph 0, a visible box.
    const auto& missing = render_text_overlay(caches, "\xEE\x80\x80", 300, 60, 1080);
    EXPECT_GT(classify(missing, 5).text, 0u);

    // A bar too small for its text box has no text.
    const auto& small = render_text_overlay(caches, "Hola", 30, 15, 1080);
    EXPECT_EQ(classify(small, 4).text, 0u);
}

TEST(RenderTextOverlay, CacheKeysAndTheSixteenBarLimit)
{
    CompositorCaches caches;
    const auto& first = render_text_overlay(caches, "Directo", 200, 40, 1080);
    // The addresses are compared, not the pixels: an equal request must return the stored bitmap
    // and not draw another.
    EXPECT_EQ(&render_text_overlay(caches, "Directo", 200, 40, 1080), &first);
    render_text_overlay(caches, "Directo", 200, 40, 1920); // the canvas height is part of the key
    render_text_overlay(caches, " Directo", 200, 40, 1080); // so is the untrimmed text
    EXPECT_EQ(caches.text_bars.size(), 3u);
    // Three bars are present, so the loop adds "bar 0" to "bar 12" and stops at 16. Testing the
    // size, not a fixed count, keeps this right if bars are added above.
    for (int i = 0; caches.text_bars.size() < 16; ++i)
        render_text_overlay(caches, "bar " + std::to_string(i), 200, 40, 1080);
    render_text_overlay(caches, "Directo", 200, 40, 1080); // present: no clearing
    EXPECT_EQ(caches.text_bars.size(), 16u);
    // A new key that arrives when 16 bars are held empties the whole cache before it is stored, so
    // only this bar remains. References returned earlier, such as first, must not be used after
    // this call.
    render_text_overlay(caches, "the 17th", 200, 40, 1080);
    EXPECT_EQ(caches.text_bars.size(), 1u);
    EXPECT_EQ(caches.text_bars.begin()->first, (vl::media::TextBarKey{"the 17th", 200, 40, 1080}));
}

} // namespace
