#pragma once
// vl::Error: an error value with a chain of context messages, outermost first.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl {

class Error {
public:
    explicit Error(std::string message) { messages_.push_back(std::move(message)); }

    // The system's own description of an errno value with its code.
    static Error system(int errno_value);
    // A failed OS call: "<call> fallo", caused by the errno text with its code.
    static Error os(std::string_view call, int errno_value);
    // A failed library call: "<call> fallo", caused by the library's text and code.
    static Error library(std::string_view call, std::string_view detail, long code);

    // Wraps this error in an outer message.
    Error& context(std::string outer) &
    {
        messages_.insert(messages_.begin(), std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) &&
    {
        messages_.insert(messages_.begin(), std::move(outer));
        return std::move(*this);
    }

    const std::string& outermost() const { return messages_.front(); }
    // All messages, outermost first, joined by ": ".
    std::string chain() const;
    const std::vector<std::string>& messages() const { return messages_; }
    // The errno value of a system error, kept through every context added on top.
    std::optional<int> os_code() const { return os_code_; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> messages_;
    std::optional<int> os_code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_os(std::string_view call, int errno_value)
{
    return std::unexpected(Error::os(call, errno_value));
}

} // namespace vl

// VL_TRY(expr): evaluates a Result; on error returns it from the enclosing function,
// otherwise yields the value (void for Status).
#define VL_TRY(expr)                                                  \
    ({                                                                \
        auto vl_try_result_ = (expr);                                 \
        if (!vl_try_result_)                                          \
            return std::unexpected(std::move(vl_try_result_).error()); \
        std::move(vl_try_result_).value();                            \
    })

// VL_TRY_CONTEXT(expr, message): as VL_TRY, wrapping the error in `message`.
#define VL_TRY_CONTEXT(expr, message)                                                  \
    ({                                                                                 \
        auto vl_try_result_ = (expr);                                                  \
        if (!vl_try_result_)                                                           \
            return std::unexpected(std::move(vl_try_result_).error().context(message)); \
        std::move(vl_try_result_).value();                                             \
    })
