// The failures that the page tells apart by their words, made as this program makes them. The table
// in config/error_texts.json is the one home of those words: the native side builds its messages
// from it and the page imports it. Here each row's failure is made on its real path and must begin
// with the row's kind and words and carry the cause it is handled by, so a message reworded around
// the table, or a row that nothing makes any more, cannot silently change what the page shows.
#include "vidovo/error_texts.hpp"

#include <map>
#include <ostream>
#include <set>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "net/daemon_errors.hpp"
#include "pairing/viewer_runs.hpp"
#include "platform/confirm.hpp"
#include "standins/daemon/client.hpp"
#include "support/client_support.hpp"
#include "support/fake_services.hpp"
#include "support/pairing_support.hpp"
#include "xfer/engine.hpp"

namespace vidovo {

void PrintTo(Cause cause, std::ostream* out) { *out << "cause " << static_cast<int>(cause); }

namespace {

namespace asio = boost::asio;
namespace texts = config::error_texts;
using client_test::run_on_pool;
using nlohmann::json;
using testing::FakeConfirm;
using namespace std::chrono_literals;

class ErrorTexts : public ::testing::Test, protected pairing_test::PairingWorld {
protected:
    standin::daemon_process zvd{{{"local", "127.0.0.1:0"}}};
    Runtime runtime{2, 2};

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(zvd.port("local")) + path;
    }
    http::Request get(const std::string& path, std::chrono::milliseconds limit) const {
        auto request = http::build_request("GET", url(path));
        request.timeout = limit;
        return request;
    }

    // A daemon's answer nested deeper than is read, as a transfer reads its JSON answers.
    Error transfer_reading_a_deep_answer() {
        zvd.set_scenario(
            {{"rules", json::array({{{"path", "/deep"},
                                     {"reply", {{"text", std::string(200, '[') + std::string(200, ']')}}}}})}});
        auto ctx = xfer::make_transfer_context_with(runtime, http::Client(), url(""), xfer::TransferSettings{}, {});
        auto read = run_on_pool([&]() -> asio::awaitable<xfer::XResult<json>> {
            auto answer = co_await xfer::send_request(ctx, get("/deep", 5s));
            if (!answer) co_return std::move(answer).error();
            co_return co_await xfer::read_json(ctx, *answer);
        }());
        if (read) return make_error("", "the deep answer was read");
        const auto [code, message] = *xfer::error_code_message(read.error());
        return make_error(code, message);
    }

    // A request that waits behind the one exchange its party may have, until its time runs out.
    Error request_that_waited_for_a_turn() {
        zvd.set_scenario({{"rules", json::array({{{"path", "/slow"}, {"reply", {{"silent", true}}}}})}});
        http::ClientSettings one_at_a_time;
        one_at_a_time.exchanges_per_party = 1;
        one_at_a_time.bulk_reserve = 0;
        const http::Client client(one_at_a_time);
        const auto since = zvd.clear();
        asio::cancellation_signal hold;
        auto held = asio::co_spawn(client_test::shared_pool(), client.send(get("/slow", 30s)),
                                   asio::bind_cancellation_slot(hold.slot(), asio::use_future));
        zvd.wait("request", since, 1);
        auto late = run_on_pool(client.send(get("/slow", 300ms)));
        asio::post(client_test::shared_pool(), [&hold] { hold.emit(asio::cancellation_type::terminal); });
        held.wait();
        if (!std::holds_alternative<http::Failure>(late)) return make_error("", "the late request was answered");
        return http::failure_error(std::get<http::Failure>(late), http::Asked::daemon);
    }

    // A viewer whose answer line is nested deeper than is read.
    Error viewer_with_a_deep_answer() {
        script_viewer({{"status", {{"raw", "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}"}}}});
        const std::vector<std::string> args{"status", "--host", "100.101.102.103", "--config-dir",
                                            config_dir().string()};
        auto reply = run_on_pool(run_viewer(viewer_path(), args, leaf_test::hang_limit));
        if (reply) return make_error("", "the deep answer was read");
        return reply.error();
    }

    // A question that does not fit on the screen.
    Error question_that_does_not_fit() {
        FakeConfirm dialog(FakeConfirm::always(ConfirmAnswer::does_not_fit));
        auto asked = run_on_pool(ask_confirm(dialog, "Allow?", "Something", "Allow"));
        if (asked) return make_error("", "the question was answered");
        return asked.error();
    }
};

TEST_F(ErrorTexts, EveryFailureThePageTellsApartBeginsWithItsRow) {
    // Nothing listens on port 1 of the loopback address: the connection is refused at once.
    auto refused = run_on_pool(http::Client().send(http::build_request("GET", "http://127.0.0.1:1/v1/info")));
    ASSERT_TRUE(std::holds_alternative<http::Failure>(refused));
    const auto& no_connection = std::get<http::Failure>(refused);
    auto too_many_values = http::read_json_answer("[1,2,3]", 2);
    ASSERT_TRUE(std::holds_alternative<http::Failure>(too_many_values));

    // Each row's failure, and the cause it carries: a transfer's failures are a type of their own,
    // handled by their codes, and carry none.
    const std::map<std::string_view, std::pair<Error, Cause>> made = {
        {"unread_answer",
         {http::failure_error(std::get<http::Failure>(too_many_values), http::Asked::daemon), Cause::unread_answer}},
        {"answer_too_deep", {transfer_reading_a_deep_answer(), Cause::unsaid}},
        {"viewer_answer_too_deep", {viewer_with_a_deep_answer(), Cause::unread_answer}},
        {"not_sent", {request_that_waited_for_a_turn(), Cause::unsent}},
        {"no_descriptors",
         {http::failure_error(http::Failure{http::FailureKind::no_descriptors, "Too many open files"},
                              http::Asked::this_computer),
          Cause::no_descriptors}},
        {"zv_here_unreached", {http::failure_error(no_connection, http::Asked::this_computer), Cause::zv_here}},
        {"question_too_large", {question_that_does_not_fit(), Cause::not_shown}},
        {"no_connection", {http::failure_error(no_connection, http::Asked::daemon), Cause::unsaid}},
    };

    std::set<std::string_view> rows;
    for (const auto& row : texts::local_texts) {
        rows.insert(row.name);
        ASSERT_TRUE(made.contains(row.name)) << row.name << ": nothing here makes it";
        const auto& [error, cause] = made.at(row.name);
        EXPECT_TRUE(error.text().starts_with(std::string(row.kind) + ": " + std::string(row.text)))
            << row.name << ": " << error.text();
        EXPECT_EQ(error.cause, cause) << row.name;
    }
    for (const auto& row : texts::this_computer_words) {
        rows.insert(row.name);
        ASSERT_TRUE(made.contains(row.name)) << row.name << ": nothing here makes it";
        const auto& [error, cause] = made.at(row.name);
        EXPECT_EQ(error.text(), std::string(row.kind) + ": " + std::string(row.text)) << row.name;
        EXPECT_EQ(error.cause, cause) << row.name;
    }
    for (const auto& [name, error] : made) EXPECT_TRUE(rows.contains(name)) << name << " is in no row";
}

}  // namespace
}  // namespace vidovo
