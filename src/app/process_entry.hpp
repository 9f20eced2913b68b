#pragma once
// The process entry's own logic: which update leftovers to remove at start-up, and the
// clean-up thread's body.

#include "base/clock.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vl::app {

inline constexpr const char* cleanup_old_flag = "--cleanup-old";
inline constexpr const char* cleanup_thread_name = "zqk-cleanup-old";

// The clean-up list: the path after the first "--cleanup-old" when it names our own
// executable's "exe.old" file (any other path is ignored: the flag must never delete what a
// command line names), then that "exe.old" when something is there and it is not listed yet.
// A stale "exe.new" is deleted here, at once. Without an executable path the list stays empty:
// no flagged path can be checked against ours.
std::vector<std::filesystem::path> build_cleanup_list(std::span<const std::string> args,
                                                      const std::optional<std::filesystem::path>& executable);

// Paths compared component by component ("a//b" equals "a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Each path in turn: up to 25 delete attempts 150 ms apart; only a regular file is deleted.
void cleanup_update_leftovers(const std::vector<std::filesystem::path>& paths, const Clock& clock);
// The same with the deletion given (tests: a file that stays locked).
void cleanup_update_leftovers(const std::vector<std::filesystem::path>& paths, const Clock& clock,
                              const std::function<bool(const std::filesystem::path&)>& remove);

} // namespace vl::app
