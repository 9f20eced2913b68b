#pragma once
// The settings file: where it lives, how it is read (with its fall-back to the defaults and the
// normalisation of layer rectangles) and how it is written. Nothing here logs.

#include "base/error.hpp"
#include "core/config.hpp"
#include "platform/data_protection.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vl::core {

// Marks a stream key stored protected; the Base64 of the protected bytes follows it.
inline constexpr std::string_view protected_key_marker = "vlprot1:";

// $XDG_CONFIG_HOME or ~/.config, then "vintralume/studio/config.json" ("." as the base when
// neither is known). Touches no file; safe on any thread.
std::filesystem::path config_path();

// Reads, parses and normalises the settings file; the built-in settings when it is missing,
// unreadable or invalid. Writes nothing.
StudioConfig load_config();
StudioConfig load_config(const std::filesystem::path& path, platform::DataProtection& protection);

// Writes the whole record (stream keys protected) through a temporary file renamed over the
// settings file, so a failed save leaves the previous file as it was. An invalid or unreadable
// file found there is first moved aside to "config.json.bad".
Status save_config(const StudioConfig& settings);
Status save_config(const StudioConfig& settings, const std::filesystem::path& path,
                   platform::DataProtection& protection);

// Prints the record as the file's pretty JSON into `sink`; strings are printed as they are
// (stream keys included). Fails on a text that is not UTF-8, which could not be read back.
Status serialize_config(const StudioConfig& settings, std::string& sink);

// The file's text as a record, by the reading rules; stream keys as they stand in the file.
Result<StudioConfig> parse_config(std::string_view text);

// The load-time normalisation of every layer's rectangle and of blank overlay texts.
void normalize_sources(StudioConfig& settings);

} // namespace vl::core
