// A socket's queue of the page's input, with the test playing the socket's pump: which message a
// stall refuses, and that a refused message is dropped unwritten.
#include "net/ws_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vidovo {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A message larger than half the socket's limit waits for room even when nothing is ahead of it.
// Once the pump has begun to write it, it can no longer be taken back: it is answered as sent, and
// a stall refuses only what has not begun.
TEST(WsInput, AMessageWhoseWritingHasBegunIsSentAndAStallTakesBackOnlyWhatWaits) {
    asio::io_context io;
    auto [sender, pump] = ws_queue();
    WsSockets sockets;
    // Long enough that the test's own steps never pass it on a busy machine: only the wait below does.
    const auto stall = 2000ms;
    auto input = std::make_shared<WsInput>(stall);
    sockets.sockets.emplace(1, WsEntry{sender, {}, input});
    const std::string large(3u << 20, 'x');

    std::vector<std::string> answers(3);
    // Each answer's text lands in `answers` once it comes.
    const auto answer = [&](std::size_t i, Result<WsSent> sent) {
        ASSERT_TRUE(sent);
        auto wait = [](WsSent queued, std::string& text) -> asio::awaitable<void> {
            const Status status = co_await ws_room(std::move(queued));
            text = status ? "sent" : status.error().text();
        };
        asio::co_spawn(io, wait(std::move(*sent), answers[i]), asio::detached);
    };
    answer(0, ws_send(sockets, 1, "text", large));
    answer(1, ws_send(sockets, 1, "text", "typed after it"));
    io.poll();
    EXPECT_EQ(answers, (std::vector<std::string>{"", "", ""}));

    ASSERT_EQ(pump.try_pop(), WsOutgoing(WsText{large}));
    ASSERT_TRUE(input->begin());
    io.run_for(60s);  // until both are answered: the second once the stall limit has passed
    EXPECT_EQ(answers[0], "sent");
    EXPECT_EQ(answers[1], ws_input_stalled(stall));

    // The daemon takes the large message at last; the refused one is dropped, not written.
    input->written(ws_message_cost(WsText{large}));
    ASSERT_EQ(pump.try_pop(), WsOutgoing(WsText{"typed after it"}));
    EXPECT_FALSE(input->begin());
    // What comes next goes as usual.
    io.restart();
    answer(2, ws_send(sockets, 1, "text", "typed later"));
    io.run_for(60s);
    EXPECT_EQ(answers[2], "sent");
    ASSERT_EQ(pump.try_pop(), WsOutgoing(WsText{"typed later"}));
    EXPECT_TRUE(input->begin());
}

}  // namespace
}  // namespace vidovo
