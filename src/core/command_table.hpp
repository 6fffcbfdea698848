// A command table: every command is a name, a struct of its arguments with a table of its fields,
// and a body that takes that struct. The dispatcher reads the whole struct from the call on the main
// thread before anything is started, so a bad argument rejects the call and no body ever sees it.
//
//   struct WsAckArgs {
//       std::uint64_t id = 0;
//       std::uint64_t bytes = 0;
//       static auto fields() {
//           return std::tuple{arg::field("id", &WsAckArgs::id), arg::field("bytes", &WsAckArgs::bytes)};
//       }
//   };
//   sync_command<WsAckArgs>("ws_ack", cmd_ws_ack)      // Answer cmd_ws_ack(Core&, const WsAckArgs&)
//   async_command<WsOpenArgs>("ws_open", cmd_ws_open)  // asio::awaitable<Answer> cmd_ws_open(Core&, WsOpenArgs)
//
// Fields are read in table order and the first bad one names the error. Each concern folder keeps
// its own commands (arguments, bodies and the list of them) in its `commands.cpp`; app/ joins the
// lists into the application's table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/args.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "core/core.hpp"
#include "shell/shell.hpp"

namespace vidovo {

// Fixed records keep their field order on the way to the page.
using Answer = Result<shell::Value>;

// What fields are read from: the call's arguments, and the core for state the application manages.
struct ArgSource {
    Core& core;
    const Args& args;
};

// One field of an argument struct: its name in the call, its member, and its reader
// (`(const ArgSource&, std::string_view name) -> Result<T>`).
template <class S, class T, class Read>
struct Field {
    std::string_view name;
    T S::*member;
    Read read;
};

namespace arg {

// The JSON the member takes follows its type: std::string (a string), std::optional<std::string>
// (a string; absent or null for none), std::uint64_t and std::uint32_t (an integer in range), bool.
// A per-call channel is read by arg::channel.
template <class S, class T>
constexpr auto field(std::string_view name, T S::*member) {
    static_assert(!std::is_same_v<T, json>, "a JSON member is read by arg::map or arg::any");
    auto read = [](const ArgSource& src, std::string_view n) -> Result<T> {
        if constexpr (std::is_same_v<T, std::string>)
            return src.args.string(n);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>)
            return src.args.optional_string(n);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
            return src.args.u64(n);
        else if constexpr (std::is_same_v<T, std::uint32_t>)
            return src.args.u32(n);
        else if constexpr (std::is_same_v<T, bool>)
            return src.args.boolean(n);
        else
            static_assert(sizeof(T) == 0, "no reader for this member type (a channel's is arg::channel)");
    };
    return Field<S, T, decltype(read)>{name, member, read};
}

// The message a channel ends with in place of one of its messages that cannot reach the page in time
// (shell::Channel::end_with), made from the failure's text: what the channel's page side reads as
// the end of what it waits for.
using LastMessage = shell::Value (*)(const std::string& failure);

// A per-call channel, sent as "__CHANNEL__:<id>", with the message that ends it should one of its
// messages not reach the page in time. Every channel names one: a page side left without its end
// would wait for it for ever.
template <class S>
constexpr auto channel(std::string_view name, shell::ChannelPtr S::*member, LastMessage last) {
    auto read = [last](const ArgSource& src, std::string_view n) -> Result<shell::ChannelPtr> {
        auto channel = src.args.channel(n);
        if (channel) (*channel)->end_with(last);
        return channel;
    };
    return Field<S, shell::ChannelPtr, decltype(read)>{name, member, read};
}

// A string read once into the value `parse` makes of it (`T parse(std::string_view)`), so the body
// gets that value, not the text: arg::parsed("ip", &A::target, parse_daemon_target). A text that
// `parse` refuses is no argument error: its refusal (a Result's error) is the body's to report, in
// the body's own order.
template <class S, class T>
constexpr auto parsed(std::string_view name, T S::*member, T (*parse)(std::string_view)) {
    auto read = [parse](const ArgSource& src, std::string_view n) -> Result<T> {
        auto text = src.args.string(n);
        if (!text) return text.error();
        return parse(*text);
    };
    return Field<S, T, decltype(read)>{name, member, read};
}

// A JSON object ("expected a map" otherwise).
template <class S>
constexpr auto map(std::string_view name, json S::*member) {
    auto read = [](const ArgSource& src, std::string_view n) { return src.args.object(n); };
    return Field<S, json, decltype(read)>{name, member, read};
}

// Any JSON value; absent gives null.
template <class S>
constexpr auto any(std::string_view name, json S::*member) {
    auto read = [](const ArgSource& src, std::string_view n) { return src.args.optional_json(n); };
    return Field<S, json, decltype(read)>{name, member, read};
}

// A flag the page may leave out: absent or null is false; another JSON type is an argument error.
template <class S>
constexpr auto optional_flag(std::string_view name, bool S::*member) {
    auto read = [](const ArgSource& src, std::string_view n) -> Result<bool> {
        auto value = src.args.optional_json(n);
        if (!value) return value.error();
        if (value->is_null()) return false;
        if (!value->is_boolean())
            return arg_error(src.args.invoke().command, n, shell::invalid_type(*value, "a boolean"));
        return value->get<bool>();
    };
    return Field<S, bool, decltype(read)>{name, member, read};
}

// Any JSON value, which must be there.
template <class S>
constexpr auto value(std::string_view name, json S::*member) {
    auto read = [](const ArgSource& src, std::string_view n) { return src.args.value(n); };
    return Field<S, json, decltype(read)>{name, member, read};
}

// A record sent as a JSON object ("expected struct <type_name>" otherwise) and read by `decode`,
// whose error becomes the reason.
template <class S, class T>
constexpr auto record(std::string_view name, T S::*member, std::string_view type_name,
                      Result<T> (*decode)(const nlohmann::json&)) {
    auto read = [type_name, decode](const ArgSource& src, std::string_view n) {
        return src.args.record<T>(n, type_name, decode);
    };
    return Field<S, T, decltype(read)>{name, member, read};
}

// State the application sets up rather than the page sends: the core's `source`, refused while it
// is not set up.
template <class S, class T>
constexpr auto state(std::string_view name, std::shared_ptr<T> S::*member, std::shared_ptr<T> Core::*source) {
    auto read = [source](const ArgSource& src, std::string_view n) -> Result<std::shared_ptr<T>> {
        if (auto value = src.core.*source) return value;
        return Error{"", "state not managed for field `" + std::string(n) + "` on command `" +
                             src.args.invoke().command + "`. You must call `.manage()` before using this command"};
    };
    return Field<S, std::shared_ptr<T>, decltype(read)>{name, member, read};
}

}  // namespace arg

// A command that takes no arguments.
struct NoArgs {
    static auto fields() { return std::tuple<>{}; }
};

// Reads `A` from the call through `A::fields()`; the first bad field's error otherwise.
template <class A>
Result<A> decode_args(Core& core, const shell::Invoke& invoke) {
    Args args(invoke);
    const ArgSource src{core, args};
    A out{};
    std::optional<Error> error;
    auto read_one = [&](const auto& f) {
        auto value = f.read(src, f.name);
        if (!value) {
            error = std::move(value).error();
            return false;
        }
        out.*(f.member) = std::move(*value);
        return true;
    };
    std::apply([&](const auto&... f) { static_cast<void>((read_one(f) && ...)); }, A::fields());
    if (error) return std::move(*error);
    return out;
}

using Task = asio::awaitable<Answer>;

struct Command {
    std::string_view name;
    bool async = false;
    // Synchronous: reads the arguments and runs the body to its answer.
    std::function<Answer(Core&, const shell::Invoke&)> run;
    // Asynchronous: reads the arguments and answers the body's task, not yet started. The body is
    // called here, on the main thread; a body that is not itself a coroutine may do its first step
    // there, in the order the calls came, before it answers the task.
    std::function<Result<Task>(Core&, const shell::Invoke&)> start;
};

template <class A, class Body>
Command sync_command(std::string_view name, Body body) {
    return Command{name,
                   false,
                   [body = std::move(body)](Core& core, const shell::Invoke& invoke) -> Answer {
                       auto args = decode_args<A>(core, invoke);
                       if (!args) return std::move(args).error();
                       return body(core, std::as_const(*args));
                   },
                   {}};
}

// How long a call may take, from its arguments (`std::optional<duration> limit(const A&)`): the shell
// holds its answer's way to the page to it. None: no limit of its own.
struct NoLimit {
    template <class A>
    std::optional<std::chrono::milliseconds> operator()(const A&) const {
        return std::nullopt;
    }
};

// The body gets the struct by value: it lives in the task, which outlasts the call's JSON.
template <class A, class Body, class Limit = NoLimit>
Command async_command(std::string_view name, Body body, Limit limit = {}) {
    return Command{
        name, true, {}, [body = std::move(body), limit](Core& core, const shell::Invoke& invoke) -> Result<Task> {
            auto args = decode_args<A>(core, invoke);
            if (!args) return std::move(args).error();
            if (const auto within = limit(std::as_const(*args)); within && invoke.resolver)
                invoke.resolver->set_time_limit(*within);
            return body(core, std::move(*args));
        }};
}

class CommandTable {
public:
    explicit CommandTable(std::vector<Command> commands);

    const Command* find(std::string_view name) const;
    // Sorted.
    std::vector<std::string_view> names() const;

    // True when `invoke.command` is in the table; the call is then settled: a synchronous command's
    // before this returns, a task's once it ends. A task's call is answered after this returned even
    // when its arguments are refused (no task is started then), so the page meets one order for
    // every task. An exception escaping a body rejects its call with "internal: <what>" and is
    // logged; it never ends the process. Main thread.
    bool dispatch(Core& core, const shell::Invoke& invoke) const;

private:
    std::vector<Command> commands_;
};

}  // namespace vidovo
