// The command errors of a failed exchange with a daemon, kept in one place so that a request, the
// connect gate, a websocket and a transfer word the same failure the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "net/http.hpp"

namespace vidovo::http {

// How many characters of a daemon's own words, the code and the message of its error answer, are
// passed on: a daemon may say anything at any length, and its words end up in messages to the page
// (which pass at any time only while they are small) and in texts shown there.
inline constexpr std::size_t daemon_words_chars = 200;

// The members "error" and "message" of a daemon's error answer, each cut to `daemon_words_chars`
// characters; nothing for one that is missing or not a text (or for a body that is no object).
struct DaemonWords {
    std::optional<std::string> error;
    std::optional<std::string> message;
};
DaemonWords daemon_words(const nlohmann::json& body);

// Who was asked; the texts name it.
enum class Asked {
    // A daemon the page named ("local", a tailnet address, "connect:<id>"): a connection that could
    // not be made asks whether ZV runs there; any other failure passes on the client's words.
    daemon,
    // This computer's own daemon or connect service, asked by the app itself: a failure before the
    // answer's head says ZV on this computer could not be reached; once the head has arrived, any
    // failure (a time-out too) passes on the client's words.
    this_computer,
};

// "timeout: zvd did not answer in time", for every way of asking a daemon that runs out of time.
Error daemon_timeout_error();

// The command error of `failure`. A transfer keeps its own text for a broken connection and its own
// cancellation (xfer transport_error); a websocket passes on its client's words for a connection
// that could not be made (ws_open).
Error failure_error(const Failure& failure, Asked asked);

// Whether `error` is a failure of this computer's own rather than the daemon's, by its cause: out of
// descriptors, an answer this computer did not read, a request never sent. Words alike from
// elsewhere (a daemon's own message) do not make one.
bool is_this_computers_failure(const Error& error);

}  // namespace vidovo::http
