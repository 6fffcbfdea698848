#include "core/command_table.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace vidovo {
namespace {

void settle(const shell::ResolverPtr& resolver, Answer answer) {
    if (!resolver) return;
    if (answer)
        resolver->resolve(std::move(*answer));
    else
        resolver->reject(answer.error().text());
}

// A body that threw broke a promise of its own, not the application's: the one call fails and the
// rest keep being answered.
Error internal_error(std::string_view command, const std::string& what) {
    std::fprintf(stderr, "command %.*s failed: %s\n", static_cast<int>(command.size()), command.data(), what.c_str());
    std::fflush(stderr);
    return Error{"internal", what};
}

std::string what_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs `f` and answers its result, or the internal error of what it threw.
template <class R, class F>
R guarded(std::string_view command, F&& f) {
    try {
        return f();
    } catch (...) {
        return internal_error(command, what_of(std::current_exception()));
    }
}

asio::awaitable<void> run_task(std::string command, Task task, shell::ResolverPtr resolver) {
    std::optional<Answer> answer;
    std::exception_ptr failure;
    try {
        answer.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!answer) answer.emplace(internal_error(command, what_of(failure)));
    settle(resolver, std::move(*answer));
}

}  // namespace

CommandTable::CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {
    std::sort(commands_.begin(), commands_.end(), [](const Command& x, const Command& y) { return x.name < y.name; });
}

const Command* CommandTable::find(std::string_view name) const {
    auto it = std::lower_bound(commands_.begin(), commands_.end(), name,
                               [](const Command& c, std::string_view n) { return c.name < n; });
    return it != commands_.end() && it->name == name ? &*it : nullptr;
}

std::vector<std::string_view> CommandTable::names() const {
    std::vector<std::string_view> names;
    for (const auto& c : commands_) names.push_back(c.name);
    return names;
}

bool CommandTable::dispatch(Core& core, const shell::Invoke& invoke) const {
    const Command* command = find(invoke.command);
    if (!command) return false;
    if (!command->async) {
        settle(invoke.resolver, guarded<Answer>(command->name, [&] { return command->run(core, invoke); }));
        return true;
    }
    auto task = guarded<Result<Task>>(command->name, [&] { return command->start(core, invoke); });
    if (!task) {
        asio::post(core.runtime.executor(),
                   [resolver = invoke.resolver, error = std::move(task).error()] { settle(resolver, error); });
        return true;
    }
    core.runtime.spawn(run_task(std::string(command->name), std::move(*task), invoke.resolver));
    return true;
}

}  // namespace vidovo
