// JSON texts from daemons and files, through the one reader and the readers of answers built on
// it: the file stat and a daemon's error answer.
#include <algorithm>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "fuzz.hpp"
#include "shell/json.hpp"
#include "xfer/download.hpp"

namespace {

int depth(const nlohmann::json& value) {
    int deepest = 0;
    if (value.is_structured())
        for (const auto& item : value) deepest = std::max(deepest, depth(item));
    return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::bytes(data, size);

    // The reader: what it answers reads back the same from its own writing, within the depth, and a
    // text without duplicate members is read the same with or without refusing them.
    const auto lenient = shell::read_json(text);
    const auto strict = shell::read_json(text, {.reject_duplicate_keys = true});
    if (const auto* value = std::get_if<nlohmann::json>(&lenient)) {
        FUZZ_REQUIRE(depth(*value) <= shell::max_json_depth);
        const auto again = shell::read_json(value->dump());
        const auto* same = std::get_if<nlohmann::json>(&again);
        FUZZ_REQUIRE(same && *same == *value);
        if (const auto* strict_value = std::get_if<nlohmann::json>(&strict)) FUZZ_REQUIRE(*strict_value == *value);
    } else {
        FUZZ_REQUIRE(!std::get<shell::JsonRefusal>(lenient).text.empty());
        FUZZ_REQUIRE(std::holds_alternative<shell::JsonRefusal>(strict));
    }

    // The stat: a stat that is read says the same when written as an object.
    const auto stat = vidovo::xfer::parse_zaduzu_stat(text);
    if (stat) {
        FUZZ_REQUIRE(std::holds_alternative<nlohmann::json>(strict));
        nlohmann::json object{{"kind", stat->kind}, {"size", stat->size}, {"etag", stat->etag}};
        object["blake3"] = stat->blake3 ? nlohmann::json(*stat->blake3) : nlohmann::json();
        const auto again = vidovo::xfer::parse_zaduzu_stat(object.dump());
        FUZZ_REQUIRE(again && again->kind == stat->kind && again->size == stat->size && again->etag == stat->etag &&
                     again->blake3 == stat->blake3);
    } else {
        FUZZ_REQUIRE(!stat.error().empty());
    }

    // A daemon's error answer: its own code and message when it gives them, else the status and at
    // most 200 characters of the body (or a sentence of our own for a blank one); valid UTF-8 always.
    const auto error = vidovo::xfer::daemon_error(503, text);
    FUZZ_REQUIRE(error.kind == vidovo::xfer::TransferError::Kind::daemon && error.status == 503);
    FUZZ_REQUIRE(vidovo::is_valid_utf8(error.code) && vidovo::is_valid_utf8(error.message));
    const auto* value = std::get_if<nlohmann::json>(&lenient);
    const auto member = [value](const char* key) {
        return value && value->is_object() && value->contains(key) && (*value)[key].is_string();
    };
    if (!member("error")) FUZZ_REQUIRE(error.code == "http_503");
    if (!member("message")) FUZZ_REQUIRE(!error.message.empty() && vidovo::code_point_count(error.message) <= 200);
    return 0;
}
