// The direct-path hook: when a daemon says only a relay path exists, give Tailscale one short
// chance to set up a direct path before the transfer tries again.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "programs/child.hpp"
#include "programs/tailscale.hpp"
#include "targets/targets.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {

namespace {

// Never fails: whether a direct path now exists is found out by the caller's next attempt.
boost::asio::awaitable<void> direct_path_ping(DaemonTarget target, TransferTimings timings) {
    if (target.kind != DaemonTarget::Kind::address) co_return;  // no path of its own to set up
    const auto binary = find_tailscale_binary();
    if (!binary) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timings.ping_without_tailscale);
        co_await timer.async_wait(use_tuple);
        co_return;
    }
    // The address in its standard form: an IP literal, so never taken for an option.
    std::vector<std::string> args = {"ping", "-c", "10", "--until-direct", "--timeout", "2s", target.address.text};
    // Its output and status say nothing the next attempt will not; a ping still running at the
    // limit is killed and reaped by run_child, and so is one whose caller goes away.
    (void)co_await run_child(*binary, std::move(args), timings.ping_limit);
}

}  // namespace

DirectPathHook make_direct_path_hook(const DaemonTarget& target, const TransferTimings& timings) {
    return std::make_shared<const std::function<boost::asio::awaitable<void>()>>(
        [target, timings] { return direct_path_ping(target, timings); });
}

}  // namespace vidovo::xfer
