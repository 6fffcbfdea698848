// The one error value of the native side, and the result type built on it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace vidovo {

// What a failure is beyond its kind, for those that are handled apart (here, and on the page by the
// words the table in config/error_texts.json gives them). Set where the error is made: a message is
// for people, and rewording one must not change how the failure is handled.
enum class Cause : std::uint8_t {
    unsaid,          // nothing beyond its kind
    no_descriptors,  // this computer had no file descriptor to spare
    unread_answer,   // an answer longer, deeper or of more values than this computer reads
    unsent,          // a request this computer never sent: its time ran out while it waited for a turn
    zv_here,         // ZV on this computer could not be reached
    not_shown,       // a question to the person that this computer could not show
};

// A failure: its kind ("bad_request", "unreachable", ...) and a message for people. A few
// failures have no kind ("socket closed"); their text is the message alone.
struct Error {
    std::string kind;
    std::string message;
    // Not in the text: the page receives the text alone.
    Cause cause = Cause::unsaid;

    // The command-error text "<kind>: <message>" that the page receives.
    std::string text() const { return kind.empty() ? message : kind + ": " + message; }
    // Equal words of different causes are different failures: they are handled apart.
    bool operator==(const Error&) const = default;
};

inline Error make_error(std::string kind, std::string message, Cause cause = Cause::unsaid) {
    return Error{std::move(kind), std::move(message), cause};
}

// A value or an error (an Error unless said); failures are values, not exceptions.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// For operations that answer nothing but may fail.
struct Unit {
    bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status success() { return Unit{}; }

}  // namespace vidovo
