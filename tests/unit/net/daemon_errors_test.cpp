// The command error of each kind of HTTP client failure, for a daemon the page named and for this
// computer's own daemon and connect service. Requests, the connect gate, websockets and transfers
// all take their texts from here, so a wording changed by mistake shows in this one table.
#include "net/daemon_errors.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "vidovo/error_texts.hpp"

namespace vidovo {
void PrintTo(Cause cause, std::ostream* out) { *out << "cause " << static_cast<int>(cause); }
}  // namespace vidovo

namespace vidovo::http {
namespace {

TEST(FailureError, EachKindHasItsText) {
    const std::string timeout = "timeout: zvd did not answer in time";
    const std::string no_connection = "unreachable: could not connect to zvd (is ZV running on that machine?)";
    const std::string why = "error reading the answer: connection closed before message completed";
    const std::string not_here = "unreachable: could not reach ZV on this computer (" + why + ")";
    const struct {
        const char* name;
        FailureKind kind;
        bool after_head;
        std::string daemon, this_computer;
    } cases[] = {
        {"time-out", FailureKind::timeout, false, timeout, timeout},
        // Once the head has arrived, this computer's services pass the client's words on even for a
        // time-out; a named daemon's request still says it timed out.
        {"time-out in the body", FailureKind::timeout, true, timeout, "unreachable: " + why},
        {"no connection", FailureKind::connect, false, no_connection, not_here},
        {"send", FailureKind::send, false, "unreachable: " + why, not_here},
        {"read of the head", FailureKind::read, false, "unreachable: " + why, not_here},
        {"read of the body", FailureKind::read, true, "unreachable: " + why, "unreachable: " + why},
        {"url", FailureKind::url, false, "unreachable: " + why, not_here},
        {"cancelled", FailureKind::cancelled, false, "unreachable: " + why, not_here},
        {"no descriptors", FailureKind::no_descriptors, false,
         "io: this computer has too many open files to connect to zvd (" + why + ")",
         "io: this computer has too many open files to connect to zvd (" + why + ")"},
        {"too long", FailureKind::too_long, true, "unreachable: zvd's answer was not read: " + why,
         "unreachable: zvd's answer was not read: " + why},
        // Its own words, which say that nothing was sent, whoever was to be asked.
        {"not sent", FailureKind::not_sent, false, "timeout: " + why, "timeout: " + why},
    };
    for (const auto& c : cases) {
        const Failure failure{c.kind, why, c.after_head};
        EXPECT_EQ(failure_error(failure, Asked::daemon).text(), c.daemon) << c.name;
        EXPECT_EQ(failure_error(failure, Asked::this_computer).text(), c.this_computer) << c.name;
    }
    EXPECT_EQ(daemon_timeout_error().text(), timeout);
}

// The failures that are this computer's own are told apart from the daemon's by the cause they are
// made with, whichever was asked; the same words from elsewhere (a daemon's own message passed on)
// do not make one.
TEST(FailureError, ThisComputersOwnFailuresAreToldApart) {
    const struct {
        FailureKind kind;
        std::string description;
        Cause cause;
    } cases[] = {
        {FailureKind::too_long, "the answer is longer than 8 MiB, the most this request reads", Cause::unread_answer},
        {FailureKind::no_descriptors, "error trying to connect: Too many open files", Cause::no_descriptors},
        {FailureKind::not_sent, std::string(config::error_texts::not_sent).append("none ended"), Cause::unsent},
        {FailureKind::not_sent, "worded some other way", Cause::unsent},
        {FailureKind::timeout, "operation timed out", Cause::unsaid},
        {FailureKind::connect, "error trying to connect: Connection refused", Cause::unsaid},
        {FailureKind::read, "error reading the answer: connection closed before message completed", Cause::unsaid},
    };
    for (const auto& c : cases)
        for (const Asked asked : {Asked::daemon, Asked::this_computer}) {
            const Error error = failure_error(Failure{c.kind, c.description, true}, asked);
            EXPECT_EQ(error.cause, c.cause) << error.text();
            EXPECT_EQ(is_this_computers_failure(error), c.cause != Cause::unsaid) << error.text();
        }
    // Before the answer's head, this computer's own daemon not reached is said as such.
    EXPECT_EQ(failure_error(Failure{FailureKind::connect, "refused"}, Asked::this_computer).cause, Cause::zv_here);

    for (const auto& like_ours :
         {"zvd's answer was not read: the daemon's own words", "the request was not sent: said zvd",
          "this computer has too many open files to connect to zvd (said zvd)"})
        EXPECT_FALSE(is_this_computers_failure(make_error("unreachable", like_ours))) << like_ours;
}

// A daemon's own words, its error code and its message alike, are passed on cut to 200 characters
// (characters, not bytes), and only where they are texts.
TEST(DaemonWords, AreItsTextsCutToTheirBound) {
    const std::string wide(300, 'x'), accented = [] {
        std::string text;
        for (int i = 0; i < 300; ++i) text += "\u00e9";
        return text;
    }();
    using W = std::optional<std::string>;
    const struct {
        nlohmann::json body;
        W error, message;
    } cases[] = {
        {{{"error", "busy"}, {"message", "later"}}, "busy", "later"},
        {{{"error", wide}, {"message", accented}}, wide.substr(0, 200), accented.substr(0, 400)},
        {{{"error", 7}, {"message", nullptr}}, std::nullopt, std::nullopt},
        {{{"message", ""}}, std::nullopt, ""},
        {nlohmann::json::array({"error", "message"}), std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const DaemonWords words = daemon_words(c.body);
        EXPECT_EQ(words.error, c.error) << c.body.dump();
        EXPECT_EQ(words.message, c.message) << c.body.dump();
    }
}

}  // namespace
}  // namespace vidovo::http
