// The interim answers that a daemon may send before its final answer, read past as they arrive.
// The input's first byte sets the size of the pieces the rest arrives in: whatever the pieces, the
// same interim answers are dropped and the same outcome reached as when it all arrives at once,
// and each answer dropped is a whole interim one, all of them within the bound.
#include "net/interim_answers.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.hpp"

namespace {

using vidovo::http::InterimAnswers;

struct Outcome {
    std::vector<std::string> dropped;
    InterimAnswers::Step::Kind end = InterimAnswers::Step::need_more;
    std::string rest;  // what was left when the outcome was reached
};

// Feeds `bytes` in pieces of `piece` bytes, looking after each, until an outcome other than
// "more" is reached or the bytes run out.
Outcome read_past(std::string_view bytes, std::size_t piece, bool upgrade) {
    InterimAnswers interim(upgrade);
    Outcome out;
    std::string arrived;
    std::size_t at = 0;
    for (;;) {
        const auto seen = interim.look(arrived);
        if (seen.kind == InterimAnswers::Step::interim) {
            FUZZ_REQUIRE(seen.length <= arrived.size());
            out.dropped.push_back(arrived.substr(0, seen.length));
            arrived.erase(0, seen.length);
            continue;
        }
        if (seen.kind != InterimAnswers::Step::need_more || at == bytes.size()) {
            out.end = seen.kind;
            out.rest = arrived;
            return out;
        }
        const std::size_t n = std::min(piece, bytes.size() - at);
        arrived.append(bytes.substr(at, n));
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = std::size_t{1} + data[0] % 64;
    const bool upgrade = data[0] >= 128;
    const auto bytes = fuzz::bytes(data + 1, size - 1);

    const Outcome whole = read_past(bytes, std::max<std::size_t>(bytes.size(), 1), upgrade);
    const Outcome pieces = read_past(bytes, piece, upgrade);
    FUZZ_REQUIRE(whole.dropped == pieces.dropped);
    FUZZ_REQUIRE(whole.end == pieces.end);
    std::size_t total = 0;
    for (const auto& answer : whole.dropped) {
        total += answer.size();
        FUZZ_REQUIRE(answer.starts_with("HTTP/") && answer[9] == '1' && answer.substr(9, 3) != "101");
        FUZZ_REQUIRE(answer.ends_with("\r\n\r\n") && answer.find("\r\n\r\n") == answer.size() - 4);
    }
    FUZZ_REQUIRE(total <= vidovo::http::interim_answers_limit);
    // The final answer begins where the last interim one ended, whatever the pieces.
    if (whole.end == InterimAnswers::Step::final_head) FUZZ_REQUIRE(bytes.substr(total).starts_with(pieces.rest));
    return 0;
}
