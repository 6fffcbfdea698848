/*
 * Adds an approver key to this machine by running the zv tool, once the input has been checked and
 * the person has agreed. The order matters: malformed input never opens a dialog, and the tool is
 * neither looked for nor run before the person confirms.
 */
#include "approver/registration.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/confirm.hpp"
#include "programs/zv_cli.hpp"
#include "programs/zv_locator.hpp"

namespace vidovo {

namespace {

constexpr std::size_t label_max_chars = 64;

bool is_base64_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }

}  // namespace

bool is_approver_pubkey(std::string_view pubkey) {
    // 32 key bytes encode to 44 characters: 30 bytes give 40, and the last 2 give three characters
    // and one "=". The alphabet has no "-", so the key cannot look like an option to the tool.
    return pubkey.size() == 44 && std::all_of(pubkey.begin(), pubkey.end(), is_base64_char);
}

Result<std::string> approver_label(std::string_view label) {
    const auto trimmed = trim_space(label);
    // Counts code points, not bytes: 64 two-byte letters take 128 bytes and still pass.
    const auto chars = code_point_count(trimmed);
    if (chars < 1 || chars > label_max_chars || has_control(trimmed))
        return make_error("bad_request", "the label must be 1 to 64 characters");
    // front() needs non-empty text, which the count check above ensures. As the text is already
    // trimmed, " -x" is refused too.
    if (trimmed.front() == '-')
        return make_error("bad_request",
                          "the label must not begin with \"-\" (the zv tool would read it as an option)");
    return std::string(trimmed);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> register_approver(ConfirmDialog& dialog, std::string pubkey,
                                                                         std::string label, std::uint64_t timeout_s) {
    if (!is_approver_pubkey(pubkey))
        co_return make_error("bad_request", "that is not an ed25519 public key (44 characters of base64)");
    auto checked = approver_label(label);
    if (!checked) co_return checked.error();
    const std::string name = std::move(checked).value();

    const std::string message =
        "Let the approver key \"" + name + "\" decide requests on this machine?\n\n" +
        "Whoever holds that key can approve what other devices ask this machine to do (run commands, control the "
        "screen, change files) from another device. Only continue if the key is yours.\n\n" +
        pubkey;
    auto confirmed = co_await ask_confirm(dialog, "Register an approver key", message, "Register");
    // Two outcomes are kept apart: a dialog that failed passes its own error on, while a person
    // who declined gives "cancelled".
    if (!confirmed) co_return std::move(confirmed).error();
    if (!*confirmed) co_return make_error("cancelled", "the key was not registered");

    const auto tool = find_zv_cli();
    if (!tool) co_return zv_not_found_error();
    std::vector<std::string> args{"approver", "add", pubkey, "--label", name};
    auto run = co_await run_zv_cli(tool->path, std::move(args), timeout_s);
    if (!run) co_return run.error();
    // The code starts as null and stays null when the run reports no exit code, so the page always
    // finds all three keys.
    nlohmann::ordered_json answer{{"ok", run->success}, {"code", nullptr}, {"output", run->text}};
    if (run->code) answer["code"] = *run->code;
    co_return answer;
}

}  // namespace vidovo
