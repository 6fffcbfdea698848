# Headers that nearly every native source reads: the standard library's, JSON's and Asio's coroutine
# machinery. They are parsed once per target into a precompiled header instead of once per source;
# that takes a fifth to a third off the compile time of a source that runs coroutines. Each source
# still includes what it uses (the fuzz build compiles some of them without these).
set(VIDOVO_COMMON_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <memory> <optional> <string> <string_view> <vector>
  <nlohmann/json.hpp>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
