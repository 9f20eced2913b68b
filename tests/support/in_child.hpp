#pragma once
// Work that may crash or exhaust a limit (a file-size cap, a signal) runs in a forked child, so
// the test process keeps its own limits and handlers.

#include <functional>
#include <string>

namespace vl::test {

// Runs `body` in a forked child that dies with the test and reports one line of text through a
// pipe; the child never returns into the test framework. Expects the child to exit with 0.
std::string in_child(const std::function<std::string()>& body);

} // namespace vl::test
