#pragma once
// Backtraces of the running thread (GCC's libbacktrace: function, file and line from the
// debug information) and the fatal-signal handlers of the crash log.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vl {

// The calling thread's backtrace, one frame per line ("  3: function at file:line"), the
// caller's frame first; `skip` drops that many more of the innermost frames.
std::string capture_backtrace(int skip = 0);

// The raw form, cheap enough to take at every throw: the return addresses of the calling
// thread's frames (the caller's first, `skip` more dropped) into `out`; how many were stored.
size_t capture_program_counters(std::span<uintptr_t> out, int skip = 0);
// The text form of captured addresses (inlined calls each get their own line); `location`,
// when given, receives "file:line" of the first frame outside the system's headers and
// libraries, or stays empty.
std::string symbolize_backtrace(std::span<const uintptr_t> pcs, std::string* location = nullptr);

// Writes the calling thread's backtrace to `fd` in the same form. Async-signal-safe: no
// allocation, no locks, only write(2) (function names stay mangled here).
void write_backtrace(int fd);

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. On such a signal,
// `report` runs once on the failing thread (it may only make async-signal-safe calls, such as
// write_backtrace, signal_safe_write and current_thread_name_signal_safe), then the signal
// takes its default action. Also loads the debug information now, so the handler does not
// parse it with a damaged heap.
void install_fatal_signal_handlers(void (*report)(int signal));

// "SIGSEGV" and the like, "señal" for others. Async-signal-safe.
const char* signal_name(int signal);

// write(2) of the whole text, retrying on EINTR and short writes. Async-signal-safe.
void signal_safe_write(int fd, std::string_view text);

// The calling thread's full name ("main", a worker's name, "" when unnamed), readable from a
// signal handler. Defined in thread.cpp beside the other name accessors.
const char* current_thread_name_signal_safe();

} // namespace vl
