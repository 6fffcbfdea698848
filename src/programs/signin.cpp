#include "programs/signin.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

#include "base/await.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/registries.hpp"
#include "programs/child.hpp"
#include "shell/json.hpp"

namespace vidovo {

using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// ----- the rules of what the user typed -------------------------------------------------------

Result<std::string> clean_signin_email(std::string_view email) {
    const Error bad = make_error("bad_email", "that does not look like an email address");
    std::string address = unicode_lower(trim_space(email));
    const auto at = address.find('@');
    if (at == std::string::npos) return bad;
    const std::string_view local = std::string_view(address).substr(0, at);
    const std::string_view domain = std::string_view(address).substr(at + 1);
    if (local.empty() || code_point_count(local) > 64 || domain.empty() || code_point_count(domain) > 255) return bad;
    if (domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos) return bad;
    // A leading "-" would let the tool read the address as an option of its own.
    if (domain.front() == '.' || address.back() == '.' || address.front() == '-') return bad;
    constexpr std::string_view refused = "\"'(),:;<>[\\]`";
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E || refused.find(c) != std::string_view::npos) return bad;
    }
    return address;
}

Result<std::string> clean_signin_code(std::string_view code) {
    const Error bad = make_error("bad_code", "the code is 6 digits");
    if (code.size() > 64) return bad;
    std::string digits;
    bool only_digits = true;
    for_each_code_point(code, [&](char32_t cp, std::string_view bytes) {
        if (cp == '-' || is_unicode_space(cp)) return;
        if (cp < '0' || cp > '9') only_digits = false;
        digits.append(bytes);
    });
    if (!only_digits || digits.size() != 6) return bad;
    return digits;
}

std::string classify_signin_failure(std::string_view message) {
    const std::string text = unicode_lower(message);
    const auto has = [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; };
    if (has("cannot reach") || has("did not finish the sign-in") || has("sign-in did not finish")) return "unreachable";
    if (has("not set up")) return "not_set_up";
    if (has("limiting")) return "busy";
    if (has("too many times")) return "too_many_codes";
    if (has("expired")) return "expired";
    if (has("removed from the account")) return "removed";
    if (has("does not verify") || has("could not be verified")) return "untrusted";
    return "failed";
}

std::optional<ordered_json> signin_event_of_line(std::string_view line) {
    const auto read = shell::read_json(trim_space(line));
    const json* object = std::get_if<json>(&read);
    if (!object || !object->is_object()) return std::nullopt;
    const json& parsed = *object;
    const auto event = parsed.find("event");
    if (event == parsed.end() || !event->is_string()) return std::nullopt;
    const auto& name = event->get_ref<const std::string&>();
    static constexpr std::array<std::string_view, 5> plain = {"code_needed", "signed_in", "waiting_for_approval",
                                                              "approved", "expired"};
    if (std::find(plain.begin(), plain.end(), name) != plain.end()) return ordered_json{{"event", name}};
    if (name == "code_rejected") {
        // Only a whole number counts; a negative, fractional or missing one means no tries left.
        std::uint64_t tries = 0;
        const auto value = parsed.find("tries_left");
        if (value != parsed.end() && value->is_number_unsigned())
            tries = std::min<std::uint64_t>(value->get<std::uint64_t>(), 10);
        return ordered_json{{"event", "code_rejected"}, {"tries_left", tries}};
    }
    if (name == "failed") {
        const auto message = parsed.find("message");
        const std::string kind = classify_signin_failure(
            message != parsed.end() && message->is_string() ? message->get_ref<const std::string&>() : std::string());
        return ordered_json{{"event", "failed"}, {"kind", kind}};
    }
    return std::nullopt;
}

ordered_json signin_undelivered(const std::string&) { return ordered_json{{"event", "failed"}, {"kind", "failed"}}; }

namespace {

bool is_terminal(std::string_view event) { return event == "approved" || event == "expired" || event == "failed"; }

// The receiving end of the codes the user types. Senders (the SignIn's code_tx) push under the
// lock and wake the reader; once the reader has ended, sends fail.
struct CodeInbox {
    std::mutex mutex;
    std::deque<std::string> codes;
    bool open = true;
    std::function<void()> wake;  // set before any sender exists

    bool send(std::string code) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            if (!open) return false;
            codes.push_back(std::move(code) + "\n");
            notify = wake;
        }
        notify();
        return true;
    }
    std::optional<std::string> next() {
        std::lock_guard lock(mutex);
        if (codes.empty()) return std::nullopt;
        auto code = std::move(codes.front());
        codes.pop_front();
        return code;
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
        codes.clear();
    }
};

// The running tool and everything its reader task owns. All of it lives on one strand: the
// output pump, the child's reaper and the main loop never run at once. Whatever happens elsewhere
// (a typed code, a cancel, new output, the child's exit) sets its state and cancels `wake_`, on
// which the main loop waits between passes.
class SigninReader : public std::enable_shared_from_this<SigninReader> {
public:
    SigninReader(asio::any_io_executor strand, ChildProcess child, asio::writable_pipe in, OutputPipe out,
                 std::shared_ptr<CodeInbox> inbox, CancelToken cancel, SigninEventSink sink, SigninTimings timings)
        : strand_(std::move(strand)),
          child_(std::move(child)),
          in_(std::move(in)),
          out_(std::move(out)),
          wake_(strand_),
          inbox_(std::move(inbox)),
          cancel_(std::move(cancel)),
          sink_(std::move(sink)),
          timings_(timings) {}

    // Hooks the inbox and the token up to this reader's wake-up. Before run().
    void connect() {
        std::weak_ptr<SigninReader> weak = weak_from_this();
        auto wake = [strand = strand_, weak] {
            asio::post(strand, [weak] {
                if (auto self = weak.lock()) self->wake_.cancel();
            });
        };
        {
            std::lock_guard lock(inbox_->mutex);
            inbox_->wake = wake;
        }
        cancel_.on_cancel(wake);
    }

    // The reader task: runs the three parts on the strand and ends when all have.
    static asio::awaitable<void> run(std::shared_ptr<SigninReader> self) {
        auto strand = self->strand_;
        co_await asio::co_spawn(strand, run_parts(std::move(self)), asio::use_awaitable);
    }

private:
    static asio::awaitable<void> run_parts(std::shared_ptr<SigninReader> self) {
        co_await (self->main_loop() && self->pump_output() && self->reap_child());
    }

    enum class End { cancelled, deadline, terminal, silent_terminal, output_ended, run_limit };

    void wake() { wake_.cancel(); }

    asio::awaitable<void> sleep_until(Clock::time_point until) {
        wake_.expires_at(until);
        co_await wake_.async_wait(use_tuple);
    }

    // Reads the tool's output (at most the cap in all) into lines, until it ends, fails, is not
    // UTF-8, or the main loop closes it.
    asio::awaitable<void> pump_output() {
        std::array<char, 16 * 1024> buffer;
        std::string partial;
        std::size_t total = 0;
        bool broken = false;
        while (!broken && total < timings_.output_cap) {
            const std::size_t room = std::min(buffer.size(), timings_.output_cap - total);
            auto [ec, n] = co_await out_.async_read_some(asio::buffer(buffer.data(), room), use_tuple);
            total += n;
            std::string_view chunk(buffer.data(), n);
            for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
                partial.append(chunk.substr(0, nl));
                chunk.remove_prefix(nl + 1);
                if (!partial.empty() && partial.back() == '\r') partial.pop_back();
                if (!is_valid_utf8(partial)) {
                    broken = true;
                    break;
                }
                lines_.push_back(std::move(partial));
                partial.clear();
            }
            if (!broken) partial.append(chunk);
            if (ec) break;
            wake();
        }
        // What stands after the last line feed (or at the cap) is the last line.
        if (!broken && !partial.empty() && is_valid_utf8(partial)) lines_.push_back(std::move(partial));
        output_ended_ = true;
        wake();
    }

    asio::awaitable<void> reap_child() {
        // Cancelled only when the runtime stops, and then the child's owner kills it.
        const auto status = co_await child_.wait();
        exited_ = status.has_value();
        wake();
    }

    asio::awaitable<void> main_loop() {
        const End end = co_await next_end();
        inbox_->close();
        boost::system::error_code ignored;
        in_.close(ignored);
        switch (end) {
            case End::cancelled:
            case End::deadline:
            case End::silent_terminal:
                break;
            case End::terminal:
                co_await wait_for_exit(timings_.exit_wait);
                break;
            case End::output_ended:
                co_await wait_for_exit(timings_.exit_wait);
                if (!finished_ && !cancel_.cancelled()) sink_(ordered_json{{"event", "failed"}, {"kind", "stopped"}});
                break;
            case End::run_limit:
                sink_(ordered_json{{"event", "failed"}, {"kind", "stopped"}});
                break;
        }
        co_await kill_and_reap();
        out_.close();
    }

    // Runs passes until the sign-in ends, and answers how it ended.
    asio::awaitable<End> next_end() {
        const auto limit = Clock::now() + timings_.run_limit;
        for (;;) {
            if (cancel_.cancelled()) co_return End::cancelled;
            if (deadline_ && Clock::now() >= *deadline_) co_return End::deadline;
            if (!finished_ && Clock::now() >= limit) co_return End::run_limit;
            if (auto code = inbox_->next()) {
                // A failed write is ignored: the tool's verdict comes on its output.
                if (in_.is_open()) co_await asio::async_write(in_, asio::buffer(*code), use_tuple);
                continue;
            }
            if (!lines_.empty()) {
                const std::string line = std::move(lines_.front());
                lines_.pop_front();
                if (auto end = handle_line(line)) co_return *end;
                continue;
            }
            if (output_ended_) co_return End::output_ended;
            co_await sleep_until(deadline_ ? std::min(*deadline_, limit) : limit);
        }
    }

    // Forwards what the line says; answers how the sign-in ends when the line ends it.
    std::optional<End> handle_line(std::string_view line) {
        auto event = signin_event_of_line(line);
        if (!event) return std::nullopt;
        const std::string name = (*event)["event"];
        const bool terminal = is_terminal(name);
        if (terminal || name == "signed_in") finished_ = true;
        if (name == "signed_in") {
            deadline_ = Clock::now() + timings_.signed_in_window;
            sink_(std::move(*event));
            return std::nullopt;
        }
        // Once signed in, the page has its answer; the tool only gets to finish quietly.
        if (deadline_) return terminal ? std::optional(End::silent_terminal) : std::nullopt;
        sink_(std::move(*event));
        return terminal ? std::optional(End::terminal) : std::nullopt;
    }

    // Waits until the child exited, `limit` passed, or the sign-in was cancelled.
    asio::awaitable<void> wait_for_exit(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!exited_ && !cancel_.cancelled() && Clock::now() < until) co_await sleep_until(until);
    }

    asio::awaitable<void> kill_and_reap() {
        child_.kill();
        while (!exited_) co_await sleep_until(Clock::time_point::max());
    }

    asio::any_io_executor strand_;
    ChildProcess child_;
    asio::writable_pipe in_;
    OutputPipe out_;
    asio::steady_timer wake_;
    std::shared_ptr<CodeInbox> inbox_;
    CancelToken cancel_;
    SigninEventSink sink_;
    const SigninTimings timings_;

    std::deque<std::string> lines_;
    bool output_ended_ = false;
    bool exited_ = false;
    bool finished_ = false;
    std::optional<Clock::time_point> deadline_;
};

// The slot offers only take and put; login_code looks at the running sign-in by taking it out and
// putting it back. This lock keeps the commands' take-and-put steps from interleaving, so that a
// cancel can never miss a sign-in that a code send holds for a moment. Never held across an await.
std::mutex& login_ops() {
    static std::mutex mutex;
    return mutex;
}

void end_signin(std::optional<SignIn> signin) {
    // Dropping the record drops its code sender and the task handle without waiting.
    if (signin) signin->cancel.cancel();
}

Result<std::shared_ptr<SigninReader>> start_tool(Runtime& runtime, const SigninTimings& timings, const ZvCli& tool,
                                                 const std::string& address, std::shared_ptr<CodeInbox> inbox,
                                                 CancelToken cancel, SigninEventSink sink) {
    asio::any_io_executor strand = asio::make_strand(runtime.executor());
    const std::vector<std::string> args{"account", "signin", "--email=" + address, "--json"};
    auto started = start_piped(strand, tool.path, args, StdioPipes{true, true, false});
    if (!started) return std::move(started).error();
    auto reader = std::make_shared<SigninReader>(strand, std::move(started->process), std::move(started->in),
                                                 std::move(started->out), std::move(inbox), std::move(cancel),
                                                 std::move(sink), timings);
    reader->connect();
    return reader;
}

}  // namespace

Status login_start(Runtime& runtime, const SigninTimings& timings, const std::optional<ZvCli>& tool,
                   std::string_view email, SigninEventSink sink) {
    auto address = clean_signin_email(email);
    if (!address) return address.error();
    if (!tool) return zv_not_found_error();
    {
        std::lock_guard lock(login_ops());
        end_signin(take_signin());
    }

    auto inbox = std::make_shared<CodeInbox>();
    SignIn signin;
    auto reader = start_tool(runtime, timings, *tool, *address, inbox, signin.cancel, std::move(sink));
    if (!reader) return reader.error();
    signin.code_tx = [inbox](std::string code) { return inbox->send(std::move(code)); };
    signin.task = runtime.spawn(SigninReader::run(std::move(*reader)));

    std::lock_guard lock(login_ops());
    // A start that raced with this one stored its sign-in meanwhile: the newest wins.
    end_signin(put_signin(std::move(signin)));
    return success();
}

Status login_code(std::string_view code) {
    auto digits = clean_signin_code(code);
    if (!digits) return digits.error();
    std::lock_guard lock(login_ops());
    auto signin = take_signin();
    if (!signin) return make_error("no_signin", "there is no sign-in waiting for a code");
    const bool sent = signin->code_tx && signin->code_tx(*digits);
    // Put back. A sign-in that was stored meanwhile, bypassing our lock, is the newer one: it stays.
    if (auto newer = put_signin(std::move(*signin))) end_signin(put_signin(std::move(*newer)));
    if (!sent) return make_error("no_signin", "the sign-in has ended");
    return success();
}

void login_cancel() {
    std::lock_guard lock(login_ops());
    end_signin(take_signin());
}

}  // namespace vidovo
