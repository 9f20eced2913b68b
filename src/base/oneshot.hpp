#pragma once
// A one-message channel between a worker and the UI thread: the sender sends once (or closes
// the channel by going away), the receiver polls without ever blocking.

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

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
};
} // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~OneShotSender() { close(); }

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
    void close()
    {
        if (!state_)
            return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;

    OneShotPoll<T> try_receive()
    {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            OneShotPoll<T> poll {OneShotStatus::Ready, std::move(state_->value)};
            state_->value.reset();
            return poll;
        }
        return {state_->closed ? OneShotStatus::Closed : OneShotStatus::Pending, std::nullopt};
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot()
{
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace vl
