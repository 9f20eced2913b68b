// Hostile JSON texts against the three readers of outside JSON: the settings file, the
// sign-in answer and the update manifest. A valid text followed by anything is invalid.
#include "core/config_file.hpp"
#include "core/updater.hpp"
#include "core/vintralume_client.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct Reader {
    const char* name;
    std::string valid;
    // The reader's outermost error for an invalid text; "" when the text was accepted.
    std::function<std::string(const std::string&)> read;
    std::string invalid_text_error;
};

std::string settings_error(const std::string& text)
{
    auto parsed = vl::core::parse_config(text);
    return parsed ? "" : parsed.error().outermost();
}

std::string manifest_error(const std::string& text)
{
    auto parsed = vl::core::parse_manifest_json(text);
    return parsed ? "" : parsed.error().outermost().substr(0, 13);
}

std::string login_error(const std::string& text)
{
    auto answer = [&](std::string_view, uint16_t, std::string_view, std::string_view) {
        return vl::Result<vl::core::HttpResponse>(vl::core::HttpResponse {200, text});
    };
    auto channel = vl::core::cms_login("https://cms.example", "a@b", "pw", answer);
    return channel ? "" : channel.error().outermost();
}

std::string default_settings_text()
{
    std::string text;
    EXPECT_TRUE(vl::core::serialize_config(vl::core::StudioConfig::defaults(), text));
    return text;
}

TEST(HostileJsonText, AValidTextFollowedByANulOrJunkIsInvalidInEveryReader)
{
    const Reader readers[] = {
        {"settings", default_settings_text(), settings_error, "El archivo de ajustes no es JSON válido"},
        {"manifest", R"({"version":"1.0.4","url":"https://h/x","sha256":"ab","signature":"s"})", manifest_error,
         "JSON invalido"},
        {"sign-in answer", R"({"tenant":{"branding":{"rtmp_url":"rtmps://x/live","stream_key":"k"}}})", login_error,
         "No se pudo leer la respuesta de Vintralume"},
    };
    const std::string tails[] = {"\0{garbage ]["s, "\0"s, "\0\0\0"s, " \0 "s, "\n\0}"s, " x"s, "]"s, "{}"s};
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        ASSERT_EQ(reader.read(reader.valid), "");
        for (const auto& tail : tails) {
            SCOPED_TRACE(testing::PrintToString(tail));
            EXPECT_EQ(reader.read(reader.valid + tail), reader.invalid_text_error);
        }
        // A NUL before the text, or inside a string of it.
        EXPECT_EQ(reader.read("\0"s + reader.valid), reader.invalid_text_error);
        std::string inside = reader.valid;
        if (size_t quote = inside.find('"'); quote != std::string::npos) {
            inside.insert(quote + 1, "\0"s);
            EXPECT_EQ(reader.read(inside), reader.invalid_text_error);
        }
    }
}

} // namespace
