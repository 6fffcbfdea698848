// Commands about this computer's place in the user's setup: joining a home network, whether it can
// host streams, its privacy permissions, the sibling code application and the lines that add other
// computers.
#include "commands/bodies.hpp"
#include "daemon/account.hpp"
#include "platform/code_app.hpp"
#include "platform/permissions.hpp"
#include "setup/install_line.hpp"
#include "stream/setup.hpp"

namespace vidovo {

Task cmd_account_join(Core& core, AccountJoinArgs a) {
    // The strings are moved because `a` belongs to this coroutine and is not read again.
    // join_limit comes from the shared timings, not from the page.
    auto joined =
        co_await account_join(find_zv_cli(), std::move(a.code), std::move(a.name), core.state.timings.join_limit);
    if (!joined) co_return joined.error();
    co_return std::move(*joined);
}

// Nothing is awaited here, so the body runs to its end in one go; co_return is what makes it a
// coroutine and so a Task, as its async_command row needs.
Task cmd_stream_setup_status(Core&, NoArgs) { co_return stream_setup_status(); }

Task cmd_stream_setup_enable(Core&, NoArgs) {
    auto answer = stream_setup_enable();
    if (!answer) co_return answer.error();
    co_return std::move(*answer);
}

Answer cmd_microphone_status(Core&, const NoArgs&) { return shell::Value(microphone_status()); }

Answer cmd_microphone_request(Core&, const NoArgs&) { return microphone_request(); }

Task cmd_local_network_request(Core&, NoArgs) { co_return local_network_request(); }

Answer cmd_open_privacy_pane(Core&, const OpenPrivacyPaneArgs&) { return open_privacy_pane(); }

Answer cmd_zvcode_installed(Core&, const NoArgs&) { return shell::Value(find_code_app().has_value()); }

Answer cmd_zvcode_open(Core& core, const ZvcodeOpenArgs& a) {
    auto opened = zvcode_open(core.runtime, find_code_app(), a.path.value_or(std::string()));
    if (!opened) return opened.error();
    return shell::Value(nullptr);
}

Answer cmd_setup_add_computer_line(Core&, const SetupAddComputerLineArgs& a) {
    auto line = setup_add_computer_line(a.os, a.join_code);
    if (!line) return line.error();
    // There are two layers to unwrap, in this order: the Result may hold an error, and the
    // optional inside it may be empty. An empty one is a successful answer of null, not an error;
    // only after both tests may **line be read.
    if (!*line) return shell::Value(nullptr);
    return shell::Value(std::move(**line));
}

}  // namespace vidovo
