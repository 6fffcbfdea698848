// Joining this computer to another computer's home network through the `zv` tool.
#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "daemon/account.hpp"
#include "programs/child.hpp"

namespace vidovo {

namespace {

using ordered_json = nlohmann::ordered_json;

// The two limits count different things: join_code_max is the whole trimmed code, prefix included,
// while join_body_min is only what follows the prefix. With a prefix of 5 bytes, the shortest code
// accepted is 21 bytes.
constexpr std::string_view join_prefix = "zvj3.";
constexpr std::size_t join_code_max = 2048;
constexpr std::size_t join_body_min = 16;
constexpr std::size_t message_cap = 400;

// White space and line feeds are outside this set, so an accepted code is a single line when
// account_join writes it to the tool's input.
bool is_join_code_byte(char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '='; }

// The lines of `text`, split at line feeds with a carriage return before one dropped, untrimmed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The bound includes text.size(), so text that ends in a line feed gives one last empty line:
    // "a\r\nb\n" becomes "a", "b" and "". Empty text gives one empty line. The views point into
    // `text`, which must outlive them.
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end == std::string_view::npos) {
            lines.push_back(line);
            break;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The first word of `text` (split at Unicode white space); empty when there is none.
std::string_view first_word(std::string_view text) {
    // Without this trim, leading white space would stop the scan at once and the result would be
    // empty.
    text = trim_space(text);
    std::size_t end = 0;
    bool stopped = false;
    for_each_code_point(text, [&](char32_t cp, std::string_view bytes) {
        // The walk goes on to the end of the text, so the flag makes it ignore everything after
        // the first space. For "AB12 now", `end` stays at 4.
        if (stopped) return;
        if (is_unicode_space(cp)) {
            stopped = true;
            return;
        }
        end += bytes.size();
    });
    return text.substr(0, end);
}

// The rest after `label` of the first trimmed line that begins with it.
std::optional<std::string_view> labelled(const std::vector<std::string_view>& lines, std::string_view label) {
    // The first match wins even when nothing follows its label; later lines with the same label
    // are not looked at.
    for (const auto line : lines) {
        const auto trimmed = trim_space(line);
        if (trimmed.starts_with(label)) return trimmed.substr(label.size());
    }
    return std::nullopt;
}

ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Carries the same six keys as the success answer in account_join, so a reader finds each of them
// either way. It is returned as a value with "ok" false, not as an Error.
ordered_json join_failed(std::string error, std::string message) {
    return {{"ok", false},     {"check", nullptr},          {"fingerprint", nullptr},
            {"name", nullptr}, {"error", std::move(error)}, {"message", std::move(message)}};
}

// "60 s" for whole seconds, else milliseconds (only tests shorten the limit).
std::string limit_text(std::chrono::milliseconds limit) {
    // 60000 gives "60 s" and 1500 gives "1500 ms".
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::optional<std::string> clean_join_code(std::string_view code) {
    code = trim_space(code);
    if (code.size() > join_code_max || !code.starts_with(join_prefix)) return std::nullopt;
    const auto body = code.substr(join_prefix.size());
    if (body.size() < join_body_min || !std::all_of(body.begin(), body.end(), is_join_code_byte)) return std::nullopt;
    return std::string(code);
}

// Each field is read on its own, so a missing or malformed line leaves only that field unset.
// Values are copied into strings because the views end with `out`.
JoinOutput read_join_output(std::string_view out) {
    const auto lines = lines_of(out);
    JoinOutput read;
    if (auto rest = labelled(lines, "This computer:")) {
        const auto name = trim_space(*rest);
        if (!name.empty()) read.name = std::string(name);
    }
    if (auto rest = labelled(lines, "Check code:")) {
        const auto word = first_word(*rest);
        // Anything but exactly four ASCII letters or digits leaves the check code unset, and
        // account_join then reports a failure even if the tool exited with 0.
        if (word.size() == 4 && std::all_of(word.begin(), word.end(), is_ascii_alnum)) read.check = std::string(word);
    }
    if (auto rest = labelled(lines, "Fingerprint:")) {
        const auto word = first_word(*rest);
        if (!word.empty()) read.fingerprint = std::string(word);
    }
    return read;
}

std::string join_failure_message(std::string_view out, std::string_view err) {
    std::optional<std::string_view> reason;
    // Standard error is searched first; standard output counts only when the other holds nothing
    // but blank lines. `reason` points into the caller's text, not into the temporary vector, so
    // it stays valid after the loops.
    for (const auto text : {err, out}) {
        for (const auto line : lines_of(text)) {
            const auto trimmed = trim_space(line);
            if (!trimmed.empty()) {
                reason = trimmed;
                break;
            }
        }
        if (reason) break;
    }
    if (!reason) return "zv stopped without saying why";
    // "Error: Error: code expired" says "code expired".
    constexpr std::string_view label = "Error:";
    std::string_view message = *reason;
    while (message.starts_with(label)) message = trim_space(message.substr(label.size()));
    return std::string(first_chars(message, message_cap));
}

// The parameters are taken by value so that they live in the coroutine's frame across the wait for
// the child. Input is checked before the tool is looked for, so a bad code or name is reported
// even where zv is absent.
boost::asio::awaitable<Result<ordered_json>> account_join(std::optional<ZvCli> tool, std::string code,
                                                          std::optional<std::string> name,
                                                          std::chrono::milliseconds limit) {
    auto clean = clean_join_code(code);
    if (!clean)
        co_return join_failed("bad_code",
                              "That is not a home-network join code. It starts with zvj3. and comes from Add computer "
                              "on the computer you are joining.");
    std::vector<std::string> args{"account", "join", "--code-stdin"};
    if (name) {
        if (!is_computer_name(*name)) co_return make_error("bad_request", "that is not a computer name");
        // The dash is looked for after trimming, since the trimmed name is what the tool receives:
        // " -x" would otherwise get past the check.
        const auto trimmed = trim_space(*name);
        // The tool would read such a name as an option of its own.
        if (trimmed.starts_with('-')) co_return make_error("bad_request", "a computer name cannot begin with \"-\"");
        args.emplace_back("--name");
        args.emplace_back(trimmed);
    }
    if (!tool) co_return zv_not_found_error();

    // The code goes only to standard input: never into the arguments (which other users can read)
    // nor the environment (run_child leaves ZV_JOIN_CODE out of it).
    RunOptions options;
    options.input = *clean + "\n";
    auto run = co_await run_child(tool->path, std::move(args), limit, std::move(options));
    if (!run) {
        // Only a timeout gets the advice about the network; every other failure to run the child
        // is answered as "spawn" with its own message.
        if (run.error().kind == "timeout")
            co_return make_error(
                "timeout", "joining did not finish in " + limit_text(limit) +
                               ". Make sure this computer is on the same network as the computer you are joining.");
        co_return make_error("spawn", run.error().message);
    }
    // Both texts end up in JSON strings, which the library refuses to serialize when they are not
    // valid UTF-8.
    const std::string out = lossy_utf8(run->out);
    const std::string err = lossy_utf8(run->err);
    if (run->exit_code == 0) {
        auto read = read_join_output(out);
        // The check code is what makes a join count as done; name and fingerprint may be null.
        if (read.check)
            co_return ordered_json{{"ok", true},
                                   {"check", *read.check},
                                   {"fingerprint", text_or_null(read.fingerprint)},
                                   {"name", text_or_null(read.name)},
                                   {"error", nullptr},
                                   {"message", nullptr}};
    }
    // Reached after a nonzero exit and also after an exit with 0 that printed no usable check
    // code.
    co_return join_failed("failed", join_failure_message(out, err));
}

}  // namespace vidovo
