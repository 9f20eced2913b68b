#pragma once

#include "base/error.hpp"

#include <filesystem>

namespace vl {

// Process-wide set-up every entry point runs first: SIGPIPE is ignored, since OpenSSL and
// our sockets write with write(2) and a dropped peer must never kill the studio; SIGXFSZ too,
// so a file-size limit fails the recording's writes (EFBIG) instead of ending the show.
void process_startup();

// The running executable's path, read once at start-up (/proc/self/exe follows later renames,
// such as the updater's own swap); the error says why it could not be read.
Result<std::filesystem::path> executable_path();

} // namespace vl
