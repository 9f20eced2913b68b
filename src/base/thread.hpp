#pragma once
// Named worker threads. Linux keeps at most 15 bytes of a thread name, so the OS gets a
// shortened form and the full name stays available to logs and the crash log.

#include "base/error.hpp"

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vl {

// The full name of the calling thread ("main" on the main thread, "" if unnamed).
const std::string& current_thread_name();
void set_current_thread_name(std::string name);

// The form of `name` the OS is given: unchanged up to 15 bytes, else the head and the tail
// (where the distinguishing id of "zqk-rtmp-<id>" lies) joined by "~".
std::string os_thread_name(std::string_view name);

// What the panic hook learns of a thread body that threw.
struct PanicInfo {
    std::string_view thread;    // the thread's full name
    std::string_view message;   // the exception's text; empty when it had none (an int, say)
    std::string_view location;  // "file:line:column" of the failure; empty when unknown
    std::string_view backtrace; // capture_backtrace() of the failing thread
};

// Called on the failing thread when a thread body throws. The crash log installs one; by
// default the failure is logged.
using PanicHook = std::function<void(const PanicInfo& info)>;
void set_panic_hook(PanicHook hook);
void report_panic(const PanicInfo& info);
// The text an exception carries (std::exception, std::string or const char*); empty for any
// other payload. The one reading for both the workers and the main thread.
std::string exception_text(const std::exception_ptr& failure);

// A joinable thread that owns its body. The body runs under the given name; an exception
// escaping it ends that thread only and is reported through the panic hook.
// The destructor joins (owners set their stop flag first).
class NamedThread {
public:
    NamedThread() = default;
    // Throws std::system_error when the thread cannot start; try_start reports it instead.
    NamedThread(std::string name, std::function<void()> body);
    static std::expected<NamedThread, Error> try_start(std::string name, std::function<void()> body);
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&& other) noexcept;
    ~NamedThread();

    bool joinable() const { return thread_.joinable(); }
    // Joins; true when the body returned normally, false when it failed or never ran.
    bool join();
    void detach();
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::shared_ptr<bool> failed_;
    std::thread thread_;
};

// Starts a detached named thread (for the few workers that are meant to outlive their caller).
// A thread that cannot start is an error ("No se pudo iniciar el hilo <name>"), never an exception.
std::expected<void, Error> try_spawn_detached(std::string name, std::function<void()> body);
// As try_spawn_detached, for callers that cannot go on without the thread: throws
// std::system_error when it cannot start.
void spawn_detached(std::string name, std::function<void()> body);

} // namespace vl
