// The settings file.
//  1. Typed reading of the JSON tree: records as objects or arrays, enumerations, exact ranges
//  2. Writing: the byte-exact pretty printer, and values no load would take back
//  3. Stream keys: marker + Base64 of the protected bytes
//  4. Location, load, save

#include "core/config_file.hpp"

#include "base/base64.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/json_tree.hpp"
#include "platform/folders.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <span>

namespace vl::core {

namespace {

using Node = JsonNode;

// ---------------------------------------------------------------------------------------------
// 1. Typed reading

using Reader = std::function<Status(const Node&)>;

// One entry of a record's schema. `read` stores the value straight into the record it captured by
// reference, so a table must not outlive that record. The order of a table is also the order of
// the array form, so inserting a field in the middle changes what existing arrays mean.
struct Field {
    std::string_view name;
    bool required;
    Reader read;
};

Status invalid(std::string_view what) { return fail(std::string(what)); }

// A record as an object (keys matched exactly, unknown keys skipped, a field key at most once)
// or as an array of its field values in declaration order.
Status read_record(const Node& node, std::span<const Field> fields)
{
    // Tracks which fields were given, both to catch repeats and to find missing required ones at
    // the end.
    std::vector<bool> seen(fields.size(), false);
    if (node.type == Node::Type::Object) {
        for (size_t i = 0; i < node.items.size(); ++i) {
            // keys and items run in parallel: keys[i] names items[i].
            const std::string& key = node.keys[i];
            auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
            if (field == fields.end())
                continue;
            size_t index = static_cast<size_t>(field - fields.begin());
            // Only known keys are checked for repeats; an unknown key was skipped above, however
            // often it occurs.
            if (seen[index])
                return fail(fmt::format("clave repetida \"{}\"", key));
            seen[index] = true;
            // The key is added as context at each level, so an error deep in the tree carries the
            // names of the records' fields that lead to it.
            VL_TRY_CONTEXT(field->read(node.items[i]), fmt::format("\"{}\"", key));
        }
    } else if (node.type == Node::Type::Array) {
        // A shorter array is accepted as long as the fields it leaves out are optional. A source
        // needs its first five values, so four fail on "locked" while five leave the rectangle and
        // the texts at their defaults.
        if (node.items.size() > fields.size())
            return invalid("sobran elementos en el registro");
        for (size_t i = 0; i < node.items.size(); ++i) {
            seen[i] = true;
            VL_TRY_CONTEXT(fields[i].read(node.items[i]), fmt::format("\"{}\"", fields[i].name));
        }
    } else {
        return invalid("se esperaba un objeto o una lista");
    }
    // Runs for both forms. An optional field that was not given keeps whatever the caller put in
    // the record beforehand.
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i])
            return fail(fmt::format("falta la clave \"{}\"", fields[i].name));
    return {};
}

Status read_text(const Node& node, std::string& out)
{
    if (node.type != Node::Type::String)
        return invalid("se esperaba un texto");
    // Checked on reading because the printer refuses to save text that is not UTF-8.
    if (!is_valid_utf8(node.text))
        return invalid("el texto no es UTF-8");
    out = node.text;
    return {};
}

// Null and a missing key both end as no value here, since the record is reset before its fields
// are read. Any other non-text value is an error.
Status read_optional_text(const Node& node, std::optional<std::string>& out)
{
    if (node.type == Node::Type::Null) {
        out.reset();
        return {};
    }
    std::string text;
    VL_TRY(read_text(node, text));
    out = std::move(text);
    return {};
}

Status read_bool(const Node& node, bool& out)
{
    if (node.type != Node::Type::Bool)
        return invalid("se esperaba true o false");
    out = node.boolean;
    return {};
}

// Takes only numbers the tree holds as unsigned integers, so -1 and 30.0 are refused. The range is
// that of the target: 4294967296 fails for a 32-bit field such as fps but fits a 64-bit index.
template <class T>
Status read_unsigned(const Node& node, T& out)
{
    if (node.type != Node::Type::Unsigned || node.unsigned_value > std::numeric_limits<T>::max())
        return invalid("se esperaba un entero sin signo dentro de su rango");
    out = static_cast<T>(node.unsigned_value);
    return {};
}

// The nearest 32-bit float; beyond its range an infinite value of the number's sign.
float nearest_float(const Node& node)
{
    // Parses the number's own text straight to float. Going through double would round twice and
    // could land on the neighbouring float, so the double serves only where the direct parse
    // fails.
    float value = 0;
    const char* first = node.text.data();
    const char* last = first + node.text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && ptr == last)
        return value;
    double wide = node.float_value;
    // The conversion to float is undefined for a finite double beyond float's range, hence the
    // test before the cast. 1e39 becomes +infinity and -1e39 becomes -infinity; load_config brings
    // such values back to finite ones.
    if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::signbit(wide) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return static_cast<float>(wide); // underflow: zero or a subnormal of the right sign
}

// Accepts each kind of number, so a hand-written 1 works as well as 1.0. Large integers are
// rounded to what a float can hold.
Status read_f32(const Node& node, float& out)
{
    switch (node.type) {
    case Node::Type::Unsigned:
        out = static_cast<float>(node.unsigned_value);
        return {};
    case Node::Type::Negative:
        // An integer has no negative zero, so "-0" is restored by hand to keep its sign.
        out = node.negative_value == 0 ? -0.0f : static_cast<float>(node.negative_value);
        return {};
    case Node::Type::Float:
        out = nearest_float(node);
        return {};
    default:
        return invalid("se esperaba un número");
    }
}

// Position is meaning: read_enum casts the index found here to the enumeration, and the printer
// indexes by the enumerator's value. The order must therefore match SourceKind, and the same holds
// for the canvas and resolution tables below.
constexpr std::array<std::string_view, 6> source_kind_names {"DisplayCapture", "WindowCapture", "Camera",
                                                             "Image",          "TextOverlay",   "WebOverlay"};
// A platform's name in the file. The switch has no default, so a new platform does not build
// until it has a name here.
constexpr std::string_view platform_file_name(StreamPlatform platform)
{
    switch (platform) {
    case StreamPlatform::VintraLume: return "VintraLume";
    case StreamPlatform::YouTube: return "YouTube";
    case StreamPlatform::Twitch: return "Twitch";
    case StreamPlatform::Kick: return "Kick";
    case StreamPlatform::TikTok: return "TikTok";
    case StreamPlatform::Instagram: return "Instagram";
    case StreamPlatform::Facebook: return "Facebook";
    case StreamPlatform::X: return "X";
    case StreamPlatform::CustomRtmp: return "CustomRtmp";
    }
    return {};
}
// Indexed by the enumerators' values, CustomRtmp being the last.
constexpr auto platform_names = [] {
    // Filled at compile time by casting each index to a platform. A value with no enumerator gets
    // an empty name, which the assertion below turns into a build error.
    std::array<std::string_view, static_cast<size_t>(StreamPlatform::CustomRtmp) + 1> names {};
    for (size_t i = 0; i < names.size(); ++i)
        names[i] = platform_file_name(static_cast<StreamPlatform>(i));
    return names;
}();
static_assert(std::ranges::none_of(platform_names, &std::string_view::empty), "platform values must be 0..CustomRtmp");
constexpr std::array<std::string_view, 2> canvas_names {"Horizontal16x9", "Vertical9x16"};
constexpr std::array<std::string_view, 4> resolution_names {"P720", "P1080", "P1440", "P2160"};

// An enumeration: the variant name as a string, or an object whose one key is the name with null.
template <class E, size_t N>
Status read_enum(const Node& node, E& out, const std::array<std::string_view, N>& names)
{
    // Points into the node instead of copying; the node outlives this call. {"Camera": null} is
    // read the same as "Camera".
    const std::string* name = nullptr;
    if (node.type == Node::Type::String)
        name = &node.text;
    else if (node.type == Node::Type::Object && node.items.size() == 1 && node.items[0].type == Node::Type::Null)
        name = &node.keys[0];
    if (!name)
        return invalid("se esperaba el nombre de una variante");
    // The match is exact, including case: "camera" is unknown. Numbers are refused earlier, so the
    // file never depends on enumerator values.
    auto found = std::find(names.begin(), names.end(), *name);
    if (found == names.end())
        return fail(fmt::format("variante desconocida \"{}\"", *name));
    out = static_cast<E>(found - names.begin());
    return {};
}

// The first bad element ends the read and leaves `out` partly filled. That does no harm because
// parse_config drops the whole configuration on any error.
template <class T>
Status read_list(const Node& node, std::vector<T>& out, Status (*read_element)(const Node&, T&))
{
    if (node.type != Node::Type::Array)
        return invalid("se esperaba una lista");
    out.clear();
    out.reserve(node.items.size());
    for (const Node& item : node.items) {
        // A fresh element each time, so nothing of the previous one can show through where an
        // optional field is missing.
        T element {};
        VL_TRY(read_element(item, element));
        out.push_back(std::move(element));
    }
    return {};
}

Status read_source(const Node& node, SourceItem& s)
{
    // The reset comes before the field table is used, so each optional key that is absent leaves
    // its default: the full-canvas rectangle and empty texts.
    s = SourceItem {};
    s.x = 0.0f;
    s.y = 0.0f;
    s.w = 1.0f;
    s.h = 1.0f;
    const Field fields[] = {
        {"id", true, [&](const Node& n) { return read_text(n, s.id); }},
        {"name", true, [&](const Node& n) { return read_text(n, s.name); }},
        {"kind", true, [&](const Node& n) { return read_enum(n, s.kind, source_kind_names); }},
        {"visible", true, [&](const Node& n) { return read_bool(n, s.visible); }},
        {"locked", true, [&](const Node& n) { return read_bool(n, s.locked); }},
        {"x", false, [&](const Node& n) { return read_f32(n, s.x); }},
        {"y", false, [&](const Node& n) { return read_f32(n, s.y); }},
        {"w", false, [&](const Node& n) { return read_f32(n, s.w); }},
        {"h", false, [&](const Node& n) { return read_f32(n, s.h); }},
        {"text", false, [&](const Node& n) { return read_text(n, s.text); }},
        {"image_path", false, [&](const Node& n) { return read_text(n, s.image_path); }},
    };
    return read_record(node, fields);
}

// Scenes nest their sources through read_list, so one bad source fails its scene and, with it, the
// whole file.
Status read_scene(const Node& node, Scene& scene)
{
    scene = Scene {};
    const Field fields[] = {
        {"id", true, [&](const Node& n) { return read_text(n, scene.id); }},
        {"code", true, [&](const Node& n) { return read_text(n, scene.code); }},
        {"name", true, [&](const Node& n) { return read_text(n, scene.name); }},
        {"sources", true, [&](const Node& n) { return read_list(n, scene.sources, read_source); }},
    };
    return read_record(node, fields);
}

// The meter level has no field here: it stays at zero after a load, and a "level" key in the file
// is skipped as unknown.
Status read_channel(const Node& node, AudioChannel& channel)
{
    channel = AudioChannel {};
    const Field fields[] = {
        {"id", true, [&](const Node& n) { return read_text(n, channel.id); }},
        {"name", true, [&](const Node& n) { return read_text(n, channel.name); }},
        {"gain_percent", true, [&](const Node& n) { return read_f32(n, channel.gain_percent); }},
        {"muted", true, [&](const Node& n) { return read_bool(n, channel.muted); }},
    };
    return read_record(node, fields);
}

// stream_key is taken exactly as the file holds it. Turning it into plain text is left to
// load_config, so parsing needs no data protection.
Status read_destination(const Node& node, StreamDestination& d)
{
    d = StreamDestination {};
    const Field fields[] = {
        {"id", true, [&](const Node& n) { return read_text(n, d.id); }},
        {"label", true, [&](const Node& n) { return read_text(n, d.label); }},
        {"platform", true, [&](const Node& n) { return read_enum(n, d.platform, platform_names); }},
        {"ingest_url", true, [&](const Node& n) { return read_text(n, d.ingest_url); }},
        {"stream_key", true, [&](const Node& n) { return read_text(n, d.stream_key); }},
        {"canvas", true, [&](const Node& n) { return read_enum(n, d.canvas, canvas_names); }},
        {"enabled", true, [&](const Node& n) { return read_bool(n, d.enabled); }},
    };
    return read_record(node, fields);
}

Status read_output(const Node& node, OutputProfile& o)
{
    o = OutputProfile {};
    o.selected_camera_index = 0;
    o.recording_dir.reset();
    o.auto_update = true;
    // The last three fields are optional, so files without them still load, with the first camera,
    // no recording folder and automatic updates on. A new field should be optional too, and go at
    // the end, or existing files stop loading.
    const Field fields[] = {
        {"resolution", true, [&](const Node& n) { return read_enum(n, o.resolution, resolution_names); }},
        {"fps", true, [&](const Node& n) { return read_unsigned(n, o.fps); }},
        {"video_bitrate_kbps", true, [&](const Node& n) { return read_unsigned(n, o.video_bitrate_kbps); }},
        {"audio_bitrate_kbps", true, [&](const Node& n) { return read_unsigned(n, o.audio_bitrate_kbps); }},
        {"enable_vertical_canvas", true, [&](const Node& n) { return read_bool(n, o.enable_vertical_canvas); }},
        {"record_local_mp4", true, [&](const Node& n) { return read_bool(n, o.record_local_mp4); }},
        {"adaptive_bitrate", true, [&](const Node& n) { return read_bool(n, o.adaptive_bitrate); }},
        {"selected_gpu_index", true, [&](const Node& n) { return read_unsigned(n, o.selected_gpu_index); }},
        {"selected_display_index", true, [&](const Node& n) { return read_unsigned(n, o.selected_display_index); }},
        {"selected_camera_index", false, [&](const Node& n) { return read_unsigned(n, o.selected_camera_index); }},
        {"recording_dir", false, [&](const Node& n) { return read_optional_text(n, o.recording_dir); }},
        {"auto_update", false, [&](const Node& n) { return read_bool(n, o.auto_update); }},
    };
    return read_record(node, fields);
}

// Unlike the other record readers it does not reset its target, so the caller passes a new
// configuration, as parse_config does. All five keys are required here.
Status read_studio_config(const Node& node, StudioConfig& c)
{
    const Field fields[] = {
        {"active_scene_index", true, [&](const Node& n) { return read_unsigned(n, c.active_scene_index); }},
        {"scenes", true, [&](const Node& n) { return read_list(n, c.scenes, read_scene); }},
        {"audio_channels", true, [&](const Node& n) { return read_list(n, c.audio_channels, read_channel); }},
        {"destinations", true, [&](const Node& n) { return read_list(n, c.destinations, read_destination); }},
        {"output", true, [&](const Node& n) { return read_output(n, c.output); }},
    };
    return read_record(node, fields);
}

// ---------------------------------------------------------------------------------------------
// 2. Writing

class Printer {
public:
    // Keeps a reference to the caller's string, which must outlive the printer. Callers drive it
    // in document order, a key and then its value inside objects and bare values inside arrays; it
    // adds commas, line breaks and indentation but does not check that order.
    explicit Printer(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Writes the separator itself and sets after_key_ so that the value that follows stays on the
    // same line. key("x") then f32(1.0f) gives "x": 1.0.
    void key(std::string_view name)
    {
        separate();
        quoted(name);
        out_ += ": ";
        after_key_ = true;
    }
    void text(std::string_view value)
    {
        prefix();
        quoted(value);
    }
    // An absent value is written as null rather than left out, and read_optional_text turns it
    // back into no value.
    void optional_text(const std::optional<std::string>& value)
    {
        if (value) {
            text(*value);
        } else {
            prefix();
            out_ += "null";
        }
    }
    void boolean(bool value)
    {
        prefix();
        out_ += value ? "true" : "false";
    }
    void integer(uint64_t value)
    {
        prefix();
        out_ += std::to_string(value);
    }
    void f32(float value)
    {
        prefix();
        out_ += format_f32(value);
    }
    // Goes through text, so a name is quoted like any string. An index past the table prints "?"
    // instead of reading outside it, and read_enum knows no such name.
    template <size_t N>
    void variant(size_t index, const std::array<std::string_view, N>& names)
    {
        text(index < N ? names[index] : std::string_view("?"));
    }

    // False once any key or value was not UTF-8. Printing carries on regardless, so this is asked
    // once at the end instead of after each text.
    bool texts_valid() const { return texts_valid_; }

    static std::string format_f32(float value)
    {
        if (!std::isfinite(value))
            return "null";
        char buffer[32];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // float: 0.72f gives "0.72", not the longer digits of its double. 1.0f gives "1", which
        // gets its ".0" below.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        std::string written(buffer, result.ptr);
        // Keep it a fraction in JSON terms; "1e-05" already is one.
        if (written.find_first_of(".e") == std::string::npos)
            written += ".0";
        return written;
    }

private:
    // The separator belongs to the surrounding container, so it is written before this one is
    // pushed.
    void open(char bracket)
    {
        prefix();
        out_ += bracket;
        empty_.push_back(true);
    }
    void close(char bracket)
    {
        // Taken before the pop, since the indent must be that of the parent. A container with
        // nothing in it closes on the same line, as [] or {}.
        bool was_empty = empty_.back();
        empty_.pop_back();
        if (!was_empty) {
            out_ += '\n';
            indent();
        }
        out_ += bracket;
    }
    // Before a member or an element: the comma of the previous one, a new line, the indent.
    void separate()
    {
        if (!empty_.back())
            out_ += ',';
        empty_.back() = false;
        out_ += '\n';
        indent();
    }
    // Runs before each value. After a key the separator is already out; in an array the value is
    // an element and needs its own; at the top level there is no container and nothing is written.
    void prefix()
    {
        if (after_key_)
            after_key_ = false;
        else if (!empty_.empty())
            separate();
    }
    // Two spaces for each open container, so the depth needs no counter of its own.
    void indent() { out_.append(2 * empty_.size(), ' '); }
    void quoted(std::string_view value)
    {
        if (!is_valid_utf8(value))
            texts_valid_ = false;
        append_json_string(out_, value);
    }

    std::string& out_;
    std::vector<bool> empty_; // per open container: nothing printed in it yet
    bool after_key_ = false;
    bool texts_valid_ = true;
};

// The keys must be the names in read_source's table, and each required one must be written, or the
// saved file will not load again. The order follows the table as well. The same pairing holds for
// the other print functions and their readers.
void print_source(Printer& p, const SourceItem& s)
{
    p.begin_object();
    p.key("id"), p.text(s.id);
    p.key("name"), p.text(s.name);
    p.key("kind"), p.variant(static_cast<size_t>(s.kind), source_kind_names);
    p.key("visible"), p.boolean(s.visible);
    p.key("locked"), p.boolean(s.locked);
    p.key("x"), p.f32(s.x);
    p.key("y"), p.f32(s.y);
    p.key("w"), p.f32(s.w);
    p.key("h"), p.f32(s.h);
    p.key("text"), p.text(s.text);
    p.key("image_path"), p.text(s.image_path);
    p.end_object();
}

void print_scene(Printer& p, const Scene& scene)
{
    p.begin_object();
    p.key("id"), p.text(scene.id);
    p.key("code"), p.text(scene.code);
    p.key("name"), p.text(scene.name);
    p.key("sources");
    p.begin_array();
    for (const auto& source : scene.sources)
        print_source(p, source);
    p.end_array();
    p.end_object();
}

// The meter level is left out, in step with read_channel and with AudioChannel's equality.
void print_channel(Printer& p, const AudioChannel& channel)
{
    p.begin_object();
    p.key("id"), p.text(channel.id);
    p.key("name"), p.text(channel.name);
    p.key("gain_percent"), p.f32(channel.gain_percent);
    p.key("muted"), p.boolean(channel.muted);
    p.end_object();
}

// Writes stream_key as given; save_config has replaced it with its protected form by then.
void print_destination(Printer& p, const StreamDestination& d)
{
    p.begin_object();
    p.key("id"), p.text(d.id);
    p.key("label"), p.text(d.label);
    p.key("platform"), p.variant(static_cast<size_t>(d.platform), platform_names);
    p.key("ingest_url"), p.text(d.ingest_url);
    p.key("stream_key"), p.text(d.stream_key);
    p.key("canvas"), p.variant(static_cast<size_t>(d.canvas), canvas_names);
    p.key("enabled"), p.boolean(d.enabled);
    p.end_object();
}

// Also writes the keys that read_output treats as optional, so a saved file spells out each
// setting even where it equals the default.
void print_output(Printer& p, const OutputProfile& o)
{
    p.begin_object();
    p.key("resolution"), p.variant(static_cast<size_t>(o.resolution), resolution_names);
    p.key("fps"), p.integer(o.fps);
    p.key("video_bitrate_kbps"), p.integer(o.video_bitrate_kbps);
    p.key("audio_bitrate_kbps"), p.integer(o.audio_bitrate_kbps);
    p.key("enable_vertical_canvas"), p.boolean(o.enable_vertical_canvas);
    p.key("record_local_mp4"), p.boolean(o.record_local_mp4);
    p.key("adaptive_bitrate"), p.boolean(o.adaptive_bitrate);
    p.key("selected_gpu_index"), p.integer(o.selected_gpu_index);
    p.key("selected_display_index"), p.integer(o.selected_display_index);
    p.key("selected_camera_index"), p.integer(o.selected_camera_index);
    p.key("recording_dir"), p.optional_text(o.recording_dir);
    p.key("auto_update"), p.boolean(o.auto_update);
    p.end_object();
}

// Prints the elements in their stored order. For scenes and sources that order counts:
// active_scene_index refers to it, and sources are drawn in it.
template <class T>
void print_list(Printer& p, const std::vector<T>& items, void (*print_item)(Printer&, const T&))
{
    p.begin_array();
    for (const auto& item : items)
        print_item(p, item);
    p.end_array();
}

// The printer writes a non-finite float as null, which no load takes back: before a save each
// one becomes the nearest value a load keeps (an infinity the largest finite float of its sign,
// a NaN the field's default).
void make_finite(float& value, float default_value)
{
    if (std::isnan(value))
        value = default_value;
    else if (std::isinf(value))
        value = std::copysign(std::numeric_limits<float>::max(), value);
}

// Covers each float the printer writes: the four of a source's rectangle and the gain. A float
// field added to the file needs a line here too. A NaN gain becomes 100, an infinite one the
// largest float.
void make_finite(StudioConfig& settings)
{
    const SourceItem source_defaults;
    for (auto& scene : settings.scenes) {
        for (auto& s : scene.sources) {
            make_finite(s.x, source_defaults.x);
            make_finite(s.y, source_defaults.y);
            make_finite(s.w, source_defaults.w);
            make_finite(s.h, source_defaults.h);
        }
    }
    const AudioChannel channel_defaults;
    for (auto& channel : settings.audio_channels)
        make_finite(channel.gain_percent, channel_defaults.gain_percent);
}

// ---------------------------------------------------------------------------------------------
// 3. Stream keys

// The key as it stands in the file back to plain text; a marked key that cannot be
// unprotected (another user's or machine's, or damaged) becomes empty.
std::string stored_to_plain(const std::string& stored, platform::DataProtection& protection)
{
    // A key without the marker is taken as plain text, so one typed in by hand works; the next
    // save writes it protected.
    if (!stored.starts_with(protected_key_marker))
        return stored;
    auto blob = base64_decode(std::string_view(stored).substr(protected_key_marker.size()));
    if (!blob)
        return {};
    auto plain = protection.unprotect(*blob);
    // The text is checked again after unprotecting, since the file's own UTF-8 check saw only the
    // Base64 form. A key that passed unchecked would make the next save fail.
    if (!plain || !is_valid_utf8(*plain))
        return {};
    return std::move(*plain);
}

// The reverse of stored_to_plain. Failing here stops the save before the file is touched, so a key
// that cannot be protected is never written in plain form instead.
Result<std::string> plain_to_stored(const std::string& plain, platform::DataProtection& protection)
{
    // An empty key is stored as an empty string without a marker, which stored_to_plain hands back
    // unchanged.
    if (plain.empty())
        return std::string();
    if (!is_valid_utf8(plain))
        return fail("La clave de transmisión no es un texto UTF-8 válido");
    std::string blob = VL_TRY_CONTEXT(protection.protect(plain), "No se pudo proteger la clave de transmisión");
    // Base64 because the protected bytes need not be text, while a JSON string must be.
    return std::string(protected_key_marker) + base64_encode(blob);
}

// ---------------------------------------------------------------------------------------------
// 4. Location, load, save

// Before a save replaces a file that would load as the defaults, keep it as "<name>.bad".
Status move_aside_if_unloadable(const std::filesystem::path& path)
{
    std::error_code missing;
    // Looks at the link itself, so a symbolic link whose target is gone still counts as a file to
    // keep. With nothing there, as on a first save, there is nothing to move.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, missing)))
        return {};
    auto content = read_regular_file(path);
    // The same two conditions under which load_config falls back to the defaults: the file cannot
    // be read or does not parse. A loadable file is simply replaced.
    if (content && parse_config(*content))
        return {};
    std::filesystem::path aside = path;
    aside += ".bad";
    // rename replaces an earlier ".bad", so only the latest one is kept. If it fails, the error
    // goes back to the save, so the unreadable file is not overwritten.
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return fail_os("rename", errno);
    return {};
}

} // namespace

// Without a configuration home the path starts at the current directory:
// ./vintralume/studio/config.json.
std::filesystem::path config_path()
{
    return platform::config_home().value_or(".") / "vintralume" / "studio" / "config.json";
}

// Checks form only: rectangles are not clamped and keys stay as stored, which load_config does
// afterwards. move_aside_if_unloadable relies on this function to judge a file, so a stricter rule
// here also changes which files are set aside.
Result<StudioConfig> parse_config(std::string_view text)
{
    // nlohmann's lexer would skip a byte-order mark silently.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("El archivo de ajustes no es válido: empieza con una marca de orden de bytes");
    JsonNode root = VL_TRY_CONTEXT(parse_json_tree(text), "El archivo de ajustes no es JSON válido");
    StudioConfig config;
    VL_TRY_CONTEXT(read_studio_config(root, config), "El archivo de ajustes no es válido");
    return config;
}

// Makes each source usable: a collapsed rectangle gets a default for its kind, a blank title gets
// the layer's name, and the result is fitted inside the canvas. Running it twice changes nothing
// more.
void normalize_sources(StudioConfig& settings)
{
    for (auto& scene : settings.scenes) {
        for (auto& s : scene.sources) {
            // A rectangle this thin counts as lost, and all four values are replaced, not just the
            // small one. Between 0.02 and the minimum below it is only widened: a width of 0.05
            // keeps its place and becomes 0.08.
            if (s.w <= 0.02f || s.h <= 0.02f) {
                switch (s.kind) {
                case SourceKind::DisplayCapture:
                case SourceKind::WindowCapture:
                case SourceKind::WebOverlay:
                    s.x = 0.0f, s.y = 0.0f, s.w = 1.0f, s.h = 1.0f;
                    break;
                case SourceKind::Camera:
                    s.x = 0.72f, s.y = 0.64f, s.w = 0.25f, s.h = 0.30f;
                    break;
                case SourceKind::Image:
                    s.x = 0.03f, s.y = 0.05f, s.w = 0.20f, s.h = 0.20f;
                    break;
                case SourceKind::TextOverlay:
                    s.x = 0.02f, s.y = 0.85f, s.w = 0.44f, s.h = 0.10f;
                    break;
                }
            }
            // Text made only of whitespace would draw nothing visible.
            if (s.kind == SourceKind::TextOverlay && trim_unicode_whitespace(s.text).empty())
                s.text = s.name;
            // Size before position, because the limits for x and y depend on the final size. An
            // infinite width read from the file ends as 1.
            s.w = std::min(1.0f, std::max(0.08f, s.w));
            s.h = std::min(1.0f, std::max(0.06f, s.h));
            // Keeps the right edge on the canvas by moving the source, not by shrinking it: x =
            // 0.9 with w = 0.25 becomes 0.75. As w is at most 1, the upper limit is never below 0.
            s.x = std::min(1.0f - s.w, std::max(s.x, 0.0f));
            s.y = std::min(1.0f - s.h, std::max(s.y, 0.0f));
        }
    }
}

// Appends to `sink` only when the whole text is valid, so a failure leaves it as it was. Keys and
// floats are written as they come; save_config protects the former and makes the latter finite
// first.
Status serialize_config(const StudioConfig& settings, std::string& sink)
{
    std::string text;
    text.reserve(128);
    Printer p(text);
    p.begin_object();
    p.key("active_scene_index"), p.integer(settings.active_scene_index);
    p.key("scenes"), print_list(p, settings.scenes, print_scene);
    p.key("audio_channels"), print_list(p, settings.audio_channels, print_channel);
    p.key("destinations"), print_list(p, settings.destinations, print_destination);
    p.key("output"), print_output(p, settings.output);
    p.end_object();
    if (!p.texts_valid())
        return fail("Los ajustes contienen un texto que no es UTF-8 válido");
    sink += text;
    return {};
}

// Never reports an error: a file that is missing, unreadable or invalid gives the complete
// defaults, not a mix of both. A key that cannot be unprotected costs only that key, and the rest
// of the settings stay.
StudioConfig load_config(const std::filesystem::path& path, platform::DataProtection& protection)
{
    // Saves killed half-way leave their temporary files; a minute is longer than any save takes.
    remove_stale_temporaries(path);
    auto content = read_regular_file(path);
    if (!content)
        return StudioConfig::defaults();
    auto parsed = parse_config(*content);
    if (!parsed)
        return StudioConfig::defaults();
    StudioConfig config = std::move(*parsed);
    for (auto& destination : config.destinations)
        destination.stream_key = stored_to_plain(destination.stream_key, protection);
    // An overflowing gain would be saved as null, which no load accepts: keep it finite.
    for (auto& channel : config.audio_channels)
        if (std::isinf(channel.gain_percent))
            channel.gain_percent = std::copysign(std::numeric_limits<float>::max(), channel.gain_percent);
    // Also deals with infinite rectangle values, which is why only the gain is handled above.
    normalize_sources(config);
    return config;
}

StudioConfig load_config() { return load_config(config_path(), platform::default_data_protection()); }

// Each step that can fail on the settings themselves comes before the file is replaced, so a
// refused save leaves the existing file in place.
Status save_config(const StudioConfig& settings, const std::filesystem::path& path,
                   platform::DataProtection& protection)
{
    // A bare file name has no parent, and the current directory needs no creating.
    if (path.has_parent_path())
        VL_TRY(platform::make_private_folders(path.parent_path()));
    // Works on a copy: the caller's settings keep their plain keys and their own float values.
    StudioConfig stored = settings;
    for (auto& destination : stored.destinations)
        destination.stream_key = VL_TRY(plain_to_stored(destination.stream_key, protection));
    make_finite(stored);
    std::string text;
    VL_TRY(serialize_config(stored, text));
    // The check for an unloadable file runs as a hook at the last moment before the swap, when the
    // new text has already been produced; an error from it is meant to stop the replacement.
    return replace_file_atomically(path, text, {.before_rename = [&] { return move_aside_if_unloadable(path); }});
}

Status save_config(const StudioConfig& settings)
{
    return save_config(settings, config_path(), platform::default_data_protection());
}

} // namespace vl::core
