#include "base/startup.hpp"

#include "base/thread.hpp"

#include <csignal>

namespace vl {

void process_startup()
{
    std::signal(SIGPIPE, SIG_IGN);
    set_current_thread_name("main");
}

} // namespace vl
