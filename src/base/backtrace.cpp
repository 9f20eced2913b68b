/*
 * Captures, prints and symbolizes call stacks through libbacktrace, and reports fatal signals.
 * Ordinary code gets text from capture_backtrace, or stores bare addresses with
 * capture_program_counters and turns them into text later with symbolize_backtrace. The signal
 * path goes from on_fatal_signal to the installed report function, and write_backtrace serves such
 * a place by writing each frame straight to a descriptor. All the walks share one library state,
 * which install_fatal_signal_handlers loads before any handler is registered.
 */
#include "base/backtrace.hpp"

#include <backtrace.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fmt/format.h>
#include <mutex>
#include <unistd.h>

namespace vl {

namespace {

// Failures are dropped, so a trace that cannot be read comes out shorter or empty.
void ignore_error(void*, const char*, int) {}

// One state for the whole process (libbacktrace never frees one); made threaded so any
// thread may use it.
backtrace_state* state()
{
    static backtrace_state* const shared = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
    return shared;
}

// A name that does not demangle, such as the C name `main`, is returned unchanged. The demangler
// allocates its result with malloc, hence the free, which accepts null.
std::string demangled(const char* name)
{
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && plain ? plain : name;
    std::free(plain);
    return text;
}

struct TextFrames {
    std::string text;
    int index = 0;
    std::string* location = nullptr;
};

// `/usr/include/x.h` and `../x.c` count as system files; `src/x.cpp` does not.
bool is_system_file(std::string_view file) { return file.starts_with("/usr/") || file.starts_with("./") || file.starts_with("../"); }

// Called once per frame; returning 0 continues the walk. An empty `location` means none has been
// found yet, so the first frame outside the system files sets it and later ones leave it alone.
int append_frame(void* data, uintptr_t pc, const char* file, int line, const char* function)
{
    auto& frames = *static_cast<TextFrames*>(data);
    // These two addresses stand for no real frame, and skipping them early uses up no index.
    if (pc == 0 || pc == static_cast<uintptr_t>(-1))
        return 0;
    if (frames.location && frames.location->empty() && file && !is_system_file(file))
        *frames.location = fmt::format("{}:{}", file, line);
    frames.text += fmt::format("{:4}: ", frames.index++);
    frames.text += function ? demangled(function) : fmt::format("{:#x}", pc);
    if (file)
        frames.text += fmt::format(" at {}:{}", file, line);
    frames.text += '\n';
    return 0;
}

// Digits of `value` in `base` into `out`; the number of characters written.
size_t format_unsigned(char* out, uintptr_t value, unsigned base)
{
    // Enough for a 64-bit value in base 10 (20 digits) or 16 (16 digits), but not in base 2.
    // Digits come out lowest first, so 305 is stored as 5, 0, 3 and reversed below; the do-while
    // makes 0 give one digit.
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return n;
}

struct SignalFrames {
    int fd;
    int index;
};

// The signal-time counterpart of append_frame: numbers go through a stack buffer and names stay
// mangled, since std::string and the demangler would allocate.
int write_frame(void* data, uintptr_t pc, const char* file, int line, const char* function)
{
    auto& frames = *static_cast<SignalFrames*>(data);
    if (pc == 0 || pc == static_cast<uintptr_t>(-1))
        return 0;
    char number[32];
    signal_safe_write(frames.fd, "  ");
    signal_safe_write(frames.fd, std::string_view(number, format_unsigned(number, static_cast<uintptr_t>(frames.index++), 10)));
    signal_safe_write(frames.fd, ": ");
    if (function) {
        signal_safe_write(frames.fd, function);
    } else {
        signal_safe_write(frames.fd, "0x");
        signal_safe_write(frames.fd, std::string_view(number, format_unsigned(number, pc, 16)));
    }
    if (file) {
        signal_safe_write(frames.fd, " at ");
        signal_safe_write(frames.fd, file);
        signal_safe_write(frames.fd, ":");
        // A negative line would turn into a huge number in the unsigned cast, so it is written as
        // 0.
        signal_safe_write(frames.fd, std::string_view(number, format_unsigned(number, static_cast<uintptr_t>(line < 0 ? 0 : line), 10)));
    }
    signal_safe_write(frames.fd, "\n");
    return 0;
}

constexpr std::array fatal_signals {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<void (*)(int)> g_report {nullptr};
// Never cleared, so at most one report is made in the life of the process.
std::atomic_flag g_reporting = ATOMIC_FLAG_INIT;

void on_fatal_signal(int signal)
{
    // Only the first failing thread reports; a second fault (in the report itself, say) goes
    // straight to the default action.
    if (!g_reporting.test_and_set()) {
        if (auto report = g_report.load())
            report(signal);
    }
    // Must come before raise, or the signal would enter this handler again. The process then still
    // ends by the original signal.
    std::signal(signal, SIG_DFL);
    // Blocked while this handler runs: delivered with the default action as it returns.
    raise(signal);
}

// Room for the handler when the fault is a stack overflow (main thread).
alignas(16) char g_alternate_stack[64 * 1024];

struct CountedPcs {
    std::span<uintptr_t> out;
    size_t count = 0;
};

// A non-zero return stops the walk, so a full span ends it and an empty one stores nothing.
int store_pc(void* data, uintptr_t pc)
{
    auto& pcs = *static_cast<CountedPcs*>(data);
    if (pcs.count == pcs.out.size())
        return 1;
    pcs.out[pcs.count++] = pc;
    return 0;
}

} // namespace

std::string capture_backtrace(int skip)
{
    TextFrames frames;
    // The extra 1 leaves out this function's own frame; with `skip` 0 the trace starts at the
    // caller.
    backtrace_full(state(), skip + 1, append_frame, ignore_error, &frames);
    return frames.text;
}

size_t capture_program_counters(std::span<uintptr_t> out, int skip)
{
    CountedPcs pcs {out};
    backtrace_simple(state(), skip + 1, store_pc, ignore_error, &pcs);
    return pcs.count;
}

std::string symbolize_backtrace(std::span<const uintptr_t> pcs, std::string* location)
{
    TextFrames frames;
    frames.location = location;
    // One address can yield several frames when calls were inlined; the index runs on across all
    // of them.
    for (uintptr_t pc : pcs)
        backtrace_pcinfo(state(), pc, append_frame, ignore_error, &frames);
    return frames.text;
}

void write_backtrace(int fd)
{
    SignalFrames frames {fd, 0};
    backtrace_full(state(), 1, write_frame, ignore_error, &frames);
}

void install_fatal_signal_handlers(void (*report)(int signal))
{
    (void)capture_backtrace(); // loads the debug information outside any handler
    // Stored before the handlers are registered, so an early signal already finds it.
    g_report.store(report);
    stack_t alternate {};
    alternate.ss_sp = g_alternate_stack;
    alternate.ss_size = sizeof g_alternate_stack;
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // Runs the handler on the alternate stack, because an overflowed stack has no room for it.
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : fatal_signals)
        sigaction(signal, &action, nullptr);
}

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "señal";
    }
}

// Repeats until all bytes are out: if 4 of 10 are taken, the other 6 follow. An interrupted write
// is tried again, while any other failure drops the rest silently.
void signal_safe_write(int fd, std::string_view text)
{
    const int saved_errno = errno;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.remove_prefix(static_cast<size_t>(n));
    }
    // The interrupted code may be about to read errno, so it is put back.
    errno = saved_errno;
}

} // namespace vl
