// A studio-like child for the crash-log tests: installs the studio's crash reporting, then
//   vl-crash-child throw-runtime THREAD   a named thread throws std::runtime_error
//   vl-crash-child throw-int THREAD       a named thread throws 42
//   vl-crash-child throw-string THREAD    a named thread throws a std::string
//   vl-crash-child segv THREAD            a named thread touches an unmapped address
//   vl-crash-child throw-main main        the main thread throws std::runtime_error
//   vl-crash-child throw-main-string main the main thread throws a std::string
//   vl-crash-child throw-main-cstr main   the main thread throws a const char*
// The crash log goes beside the settings of $XDG_CONFIG_HOME.

#include "app/crash_log.hpp"
#include "base/startup.hpp"
#include "base/thread.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The SIGSEGV case needs our handler, not the address sanitizer's.
extern "C" const char* __asan_default_options() { return "handle_segv=0:detect_leaks=0"; }

namespace {

[[gnu::noinline]] void crash_probe_throw_runtime() { throw std::runtime_error("fallo de prueba\nsegunda linea"); }
[[gnu::noinline]] void crash_probe_throw_int() { throw 42; }
[[gnu::noinline]] void crash_probe_throw_string() { throw std::string("texto propio del fallo"); }
[[gnu::noinline]] void crash_probe_throw_cstr() { throw "texto fijo del fallo"; }
[[gnu::noinline]] void crash_probe_touch_unmapped()
{
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    vl::process_startup();
    vl::app::install_crash_reporting();
    const std::string_view mode = argv[1];
    if (mode == "throw-main")
        crash_probe_throw_runtime();
    if (mode == "throw-main-string")
        crash_probe_throw_string();
    if (mode == "throw-main-cstr")
        crash_probe_throw_cstr();
    vl::NamedThread thread(argv[2], [mode] {
        if (mode == "throw-runtime")
            crash_probe_throw_runtime();
        else if (mode == "throw-string")
            crash_probe_throw_string();
        else if (mode == "throw-int")
            crash_probe_throw_int();
        else if (mode == "segv")
            crash_probe_touch_unmapped();
    });
    thread.join();
    return 0;
}
