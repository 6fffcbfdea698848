#include "programs/zv_cli.hpp"

#include <chrono>
#include <limits>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "programs/child.hpp"

namespace vidovo {

std::string cli_output_text(std::string_view out, std::string_view err) {
    std::string text = lossy_utf8(out);
    const std::string error = lossy_utf8(err);
    const std::string_view trimmed = trim_space(error);
    if (!trimmed.empty()) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        // Only the trailing blanks go: an indented first line keeps its indent.
        text.append(error, 0, static_cast<std::size_t>(trimmed.data() - error.data()) + trimmed.size());
    }
    return std::string(trim_space(text));
}

boost::asio::awaitable<Result<CliOutput>> run_zv_cli(std::filesystem::path program, std::vector<std::string> args,
                                                     std::uint64_t timeout_s) {
    // A time-out too large to add to the clock means none.
    constexpr std::uint64_t longest = std::numeric_limits<std::int64_t>::max() / 1000 / 4;
    const std::chrono::milliseconds limit(static_cast<std::int64_t>(std::min(timeout_s, longest)) * 1000);
    const std::string first = args.empty() ? std::string() : args.front();
    auto run = co_await run_child(std::move(program), std::move(args), limit);
    if (!run) {
        if (run.error().kind == "timeout")
            co_return make_error("timeout", "`zv " + first + "` did not finish in " + std::to_string(timeout_s) + " s");
        co_return make_error("spawn", run.error().message);
    }
    CliOutput output;
    output.text = cli_output_text(run->out, run->err);
    output.success = run->exit_code == 0;
    if (!run->signal) output.code = run->exit_code;
    co_return output;
}

}  // namespace vidovo
