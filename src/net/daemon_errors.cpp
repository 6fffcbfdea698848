#include "net/daemon_errors.hpp"

#include "base/text.hpp"
#include "vidovo/error_texts.hpp"

namespace vidovo::http {

namespace texts = config::error_texts;

DaemonWords daemon_words(const nlohmann::json& body) {
    DaemonWords words;
    if (!body.is_object()) return words;
    const auto said = [&](const char* key) -> std::optional<std::string> {
        const auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return std::string(first_chars(it->get_ref<const std::string&>(), daemon_words_chars));
    };
    words.error = said("error");
    words.message = said("message");
    return words;
}

Error daemon_timeout_error() { return make_error("timeout", "zvd did not answer in time"); }

Error failure_error(const Failure& failure, Asked asked) {
    // Said the same way whoever was asked: the daemon answered, with more than is read.
    if (failure.kind == FailureKind::too_long)
        return make_error("unreachable", std::string(texts::unread_answer) + failure.description, Cause::unread_answer);
    // This computer's own shortage, not a sign of the daemon's state.
    if (failure.kind == FailureKind::no_descriptors)
        return make_error("io", std::string(texts::no_descriptors) + " to connect to zvd (" + failure.description + ")",
                          Cause::no_descriptors);
    // Nothing reached the daemon: its own words say so.
    if (failure.kind == FailureKind::not_sent) return make_error("timeout", failure.description, Cause::unsent);
    if (asked == Asked::this_computer) {
        if (failure.after_head) return make_error("unreachable", failure.description);
        if (failure.kind == FailureKind::timeout) return daemon_timeout_error();
        return make_error("unreachable", std::string(texts::zv_here_unreached) + " (" + failure.description + ")",
                          Cause::zv_here);
    }
    switch (failure.kind) {
        case FailureKind::timeout:
            return daemon_timeout_error();
        case FailureKind::connect:
            return make_error("unreachable", std::string(texts::no_connection));
        // A transfer words this as a broken connection (xfer transport_error): it fails mid-way
        // through many requests, where a single request's failure speaks for itself.
        default:
            return make_error("unreachable", failure.description);
    }
}

bool is_this_computers_failure(const Error& error) {
    switch (error.cause) {
        case Cause::no_descriptors:
        case Cause::unread_answer:
        case Cause::unsent:
            return true;
        default:
            return false;
    }
}

}  // namespace vidovo::http
