// Running the `zv` tool for a caller that reads its printed text and exit status itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace vidovo {

// A run of the tool that ended by itself.
struct CliOutput {
    // Standard output, then (when not blank) standard error on a line of its own; trimmed.
    std::string text;
    // The exit code; absent when a signal ended the tool.
    std::optional<std::int32_t> code;
    // Exited with code 0.
    bool success = false;
};

// Runs `program` with `args` (no shell; standard input from /dev/null; the environment without
// ZV_JOIN_CODE) for at most `timeout_s` seconds. A non-zero exit is an answer, not an error.
// Errors: "spawn: ..." and "timeout: `zv <first argument>` did not finish in <n> s".
boost::asio::awaitable<Result<CliOutput>> run_zv_cli(std::filesystem::path program, std::vector<std::string> args,
                                                     std::uint64_t timeout_s);

// The `text` of a run from its two outputs.
std::string cli_output_text(std::string_view out, std::string_view err);

}  // namespace vidovo
