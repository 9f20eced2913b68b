#include "base/thread.hpp"

#include "base/log.hpp"

#include <exception>
#include <mutex>
#include <pthread.h>

namespace vl {

namespace {

thread_local std::string t_thread_name;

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

std::function<void()> wrap_body(std::string name, std::function<void()> body, std::shared_ptr<bool> failed)
{
    return [name = std::move(name), body = std::move(body), failed = std::move(failed)] {
        set_current_thread_name(name);
        try {
            body();
            return;
        } catch (const std::exception& e) {
            report_panic(name, e.what());
        } catch (...) {
            report_panic(name, "excepción desconocida");
        }
        if (failed)
            *failed = true;
    };
}

} // namespace

const std::string& current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string name)
{
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
    t_thread_name = std::move(name);
}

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

void report_panic(std::string_view thread, std::string_view message)
{
    PanicHook hook;
    {
        std::lock_guard lock(panic_hook_mutex());
        hook = panic_hook();
    }
    if (hook)
        hook(thread, message);
    else
        logger("vintralume::thread")->error("el hilo {} falló: {}", thread, message);
}

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(name), failed_(std::make_shared<bool>(false)),
      thread_(wrap_body(std::move(name), std::move(body), failed_))
{
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept
{
    if (this != &other) {
        join();
        name_ = std::move(other.name_);
        failed_ = std::move(other.failed_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

NamedThread::~NamedThread() { join(); }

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

void spawn_detached(std::string name, std::function<void()> body)
{
    std::thread(wrap_body(std::move(name), std::move(body), nullptr)).detach();
}

} // namespace vl
