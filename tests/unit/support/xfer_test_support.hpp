// File contents and reference digests for the transfer tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace xfer_test {

// The BLAKE3 of a file as the b3sum tool computes it (lower-case hex).
inline std::string b3sum_of(const std::filesystem::path& file) {
    const std::string command = "b3sum --no-names '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "(b3sum did not start)";
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string text = read ? line : "(no output)";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// `n` bytes that are the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

}  // namespace xfer_test
