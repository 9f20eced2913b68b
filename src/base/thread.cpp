/*
 * Runs functions on named threads and turns an exception that escapes one into a panic report
 * instead of the end of the process. NamedThread and the detached spawners both pass their
 * function through wrap_body, which names the thread, runs the body and, on a throw, calls
 * report_panic before raising the shared failure flag that join reads. The panic hook is
 * process-wide and guarded by a mutex, while the names are kept per thread.
 */
#include "base/thread.hpp"

#include "base/backtrace.hpp"
#include "base/log.hpp"
#include "base/throw_site.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <system_error>

namespace vl {

namespace {

thread_local std::string t_thread_name;
// A copy of the name that a signal handler can read without touching the heap.
thread_local char t_signal_safe_name[128];

std::mutex& panic_hook_mutex()
{
    static std::mutex mutex;
    return mutex;
}

PanicHook& panic_hook()
{
    static PanicHook hook;
    return hook;
}

// PanicInfo holds only views, so the location and trace strings must live here until report_panic
// returns. The trace comes first because symbolizing it also fills in the location.
void report_thread_failure(std::string_view thread, std::string_view message)
{
    // The body's frames are unwound by now: the trace and the place are those of the throw.
    std::string location;
    const std::string trace = symbolize_backtrace(last_throw_site(), &location);
    report_panic(PanicInfo {.thread = thread, .message = message, .location = location, .backtrace = trace});
}

// The text of the exception being handled, empty when it carries none.
std::string current_exception_text() { return exception_text(std::current_exception()); }

// A null `failed` means nobody will ask for the outcome, as with detached threads.
std::function<void()> wrap_body(std::string name, std::function<void()> body, std::shared_ptr<bool> failed)
{
    return [name = std::move(name), body = std::move(body), failed = std::move(failed)] {
        set_current_thread_name(name);
        try {
            body();
            return;
        } catch (...) {
            report_thread_failure(name, current_exception_text());
        }
        if (failed)
            *failed = true;
    };
}

} // namespace

std::string exception_text(const std::exception_ptr& failure)
{
    if (!failure)
        return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text ? text : "";
    } catch (const std::string& text) {
        return text;
    } catch (...) {
        return {};
    }
}

const std::string& current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string name)
{
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
    const size_t n = std::min(name.size(), sizeof t_signal_safe_name - 1);
    std::memcpy(t_signal_safe_name, name.data(), n);
    t_signal_safe_name[n] = '\0';
    t_thread_name = std::move(name);
}

const char* current_thread_name_signal_safe() { return t_signal_safe_name; }

// Cuts at bytes: "zqk-rtmp-12345678" (17 bytes) becomes "zqk-rtm~2345678", 7 + 1 + 7 = 15.
std::string os_thread_name(std::string_view name)
{
    constexpr size_t limit = 15;
    if (name.size() <= limit)
        return std::string(name);
    constexpr size_t head = 7;
    constexpr size_t tail = limit - head - 1;
    std::string shortened(name.substr(0, head));
    shortened += '~';
    shortened += name.substr(name.size() - tail);
    return shortened;
}

void set_panic_hook(PanicHook hook)
{
    std::lock_guard lock(panic_hook_mutex());
    panic_hook() = std::move(hook);
}

void report_panic(const PanicInfo& info)
{
    PanicHook hook;
    {
        std::lock_guard lock(panic_hook_mutex());
        // Copied under the lock but called outside it, so a hook may itself call set_panic_hook
        // without deadlocking.
        hook = panic_hook();
    }
    if (hook)
        hook(info);
    else
        logger("vintralume::thread")->error("el hilo {} falló: {}\n{}", info.thread,
                                            info.message.empty() ? "panic sin mensaje" : info.message, info.backtrace);
}

// failed_ is declared before thread_ and so exists when the thread starts. The flag lives on the
// heap, shared with the body, so moving the NamedThread leaves it in place.
NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(name), failed_(std::make_shared<bool>(false)),
      thread_(wrap_body(std::move(name), std::move(body), failed_))
{
}

std::expected<NamedThread, Error> NamedThread::try_start(std::string name, std::function<void()> body)
{
    // Built before `name` is moved away.
    std::string context = "No se pudo iniciar el hilo " + name;
    try {
        return NamedThread(std::move(name), std::move(body));
    } catch (const std::system_error& e) {
        return std::unexpected(Error::system(e.code().value()).context(std::move(context)));
    }
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept
{
    if (this != &other) {
        // Assigning over a joinable std::thread would terminate the process, so the old thread is
        // waited for first.
        join();
        name_ = std::move(other.name_);
        failed_ = std::move(other.failed_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

NamedThread::~NamedThread() { join(); }

// Only the call that really joins reports the outcome; a repeated one finds nothing joinable and
// returns false. The plain bool needs no atomic, since joining orders the thread's write before
// this read.
bool NamedThread::join()
{
    if (!thread_.joinable())
        return false;
    thread_.join();
    return !*failed_;
}

void NamedThread::detach()
{
    if (thread_.joinable())
        thread_.detach();
}

std::expected<void, Error> try_spawn_detached(std::string name, std::function<void()> body)
{
    std::string context = "No se pudo iniciar el hilo " + name;
    try {
        spawn_detached(std::move(name), std::move(body));
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(Error::system(e.code().value()).context(std::move(context)));
    }
}

void spawn_detached(std::string name, std::function<void()> body)
{
    std::thread(wrap_body(std::move(name), std::move(body), nullptr)).detach();
}

} // namespace vl
