#pragma once

namespace vl {

// Process-wide set-up every entry point runs first: SIGPIPE is ignored, since OpenSSL and
// our sockets write with write(2) and a dropped peer must never kill the studio.
void process_startup();

} // namespace vl
