// A child process for the process and crash tests:
//   vl-child argv-fds ARG...        prints each argument on a line, then "fds:" and the open
//                                   descriptors above 2
//   vl-child throw-int THREAD       a named thread throws an int; the panic report goes to stderr
//   vl-child segv THREAD            a named thread touches an unmapped address; the fatal-signal
//                                   report goes to stderr

#include "base/backtrace.hpp"
#include "base/thread.hpp"

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

// The SIGSEGV case needs our handler, not the address sanitizer's.
extern "C" const char* __asan_default_options() { return "handle_segv=0:detect_leaks=0"; }

namespace {

int print_argv_and_fds(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        std::printf("%s\n", argv[i]);
    std::printf("fds:");
    DIR* dir = opendir("/proc/self/fd");
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const int fd = std::atoi(name.c_str());
        if (fd > 2 && fd != own)
            std::printf(" %d", fd);
    }
    closedir(dir);
    std::printf("\n");
    return 0;
}

void report_fatal_signal(int signal)
{
    vl::signal_safe_write(2, "signal=");
    vl::signal_safe_write(2, vl::signal_name(signal));
    vl::signal_safe_write(2, " thread=");
    vl::signal_safe_write(2, vl::current_thread_name_signal_safe());
    vl::signal_safe_write(2, "\n");
    vl::write_backtrace(2);
}

[[gnu::noinline]] void touch_unmapped_address()
{
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

[[gnu::noinline]] void throw_an_int() { throw 42; }

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "argv-fds")
        return print_argv_and_fds(argc, argv);
    if (argc < 3)
        return 2;
    vl::set_panic_hook([](const vl::PanicInfo& info) {
        std::fprintf(stderr, "panic thread=%.*s at %.*s: [%.*s]\n%.*s", int(info.thread.size()), info.thread.data(),
                     int(info.location.size()), info.location.data(), int(info.message.size()), info.message.data(),
                     int(info.backtrace.size()), info.backtrace.data());
    });
    vl::install_fatal_signal_handlers(report_fatal_signal);
    if (mode == "throw-int") {
        vl::NamedThread worker(argv[2], throw_an_int);
        return worker.join() ? 0 : 3;
    }
    if (mode == "segv") {
        vl::NamedThread worker(argv[2], touch_unmapped_address);
        worker.join();
        return 0;
    }
    return 2;
}
