#pragma once
// A one-shot result channel between a worker and the window: one value at most, and a sender
// that is destroyed without sending (a worker that threw or never started) closes the channel,
// so the receiver never waits on a result that cannot come.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vl {

enum class OneShotStatus { Pending, Ready, Closed };

template <class T>
struct OneShotPoll {
    OneShotStatus status = OneShotStatus::Pending;
    std::optional<T> value;
};

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false; // the sender is gone, with or without a value
};

} // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // Delivers the value and closes the channel; the sender is spent afterwards.
    void send(T value) &&
    {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            state_->closed = true;
        }
        state_.reset();
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    void close()
    {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;

    // Never blocks. Ready hands the value over once; every later poll reads Closed.
    OneShotPoll<T> try_receive()
    {
        if (!state_)
            return {OneShotStatus::Closed, std::nullopt};
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            OneShotPoll<T> poll {OneShotStatus::Ready, std::move(state_->value)};
            state_->value.reset();
            return poll;
        }
        return {state_->closed ? OneShotStatus::Closed : OneShotStatus::Pending, std::nullopt};
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot()
{
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace vl
