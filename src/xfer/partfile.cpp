// The download's resume record (which chunks of which remote file a part file holds) and the
// daemon's stat answer that the record is checked against.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "net/http.hpp"
#include "shell/files.hpp"
#include "shell/json.hpp"
#include "xfer/download.hpp"

namespace vidovo::xfer {

using nlohmann::json;

namespace {

// A resume record grows with the runs of written chunks; anything far beyond is not ours.
constexpr std::size_t record_read_limit = 64 * 1024 * 1024;

// Resume records and stat answers refuse a member named twice: a record that says two things was
// not written by us, and a stat that gives two sizes or hashes cannot be checked against.
constexpr shell::JsonOptions strict_json{.reject_duplicate_keys = true};

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> as_u64(const json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<ChunkRanges> as_ranges(const json& value) {
    if (!value.is_array()) return std::nullopt;
    ChunkRanges ranges;
    ranges.reserve(value.size());
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2) return std::nullopt;
        const auto start = as_u64(pair[0]);
        const auto end = as_u64(pair[1]);
        if (!start || !end) return std::nullopt;
        ranges.emplace_back(*start, *end);
    }
    return ranges;
}

std::optional<PartState> part_state_from(const json& v, const json& zaduzu, const json& size, const json& etag,
                                         const json& chunk, const json& done) {
    PartState state;
    const auto version = as_u64(v);
    if (!version || *version > 0xffffffffULL || !zaduzu.is_string() || !etag.is_string()) return std::nullopt;
    const auto size_value = as_u64(size);
    const auto chunk_value = as_u64(chunk);
    auto ranges = as_ranges(done);
    if (!size_value || !chunk_value || !ranges) return std::nullopt;
    state.v = static_cast<std::uint32_t>(*version);
    state.zaduzu = zaduzu.get<std::string>();
    state.size = *size_value;
    state.etag = etag.get<std::string>();
    state.chunk = *chunk_value;
    state.done = std::move(*ranges);
    return state;
}

}  // namespace

// ----- resume record ----------------------------------------------------------------------------------

std::string write_part_state(const PartState& state) {
    ordered_json done = ordered_json::array();
    for (const auto& [start, end] : state.done) done.push_back(ordered_json::array({start, end}));
    ordered_json record;
    record["v"] = state.v;
    record["zaduzu"] = state.zaduzu;
    record["size"] = state.size;
    record["etag"] = state.etag;
    record["chunk"] = state.chunk;
    record["done"] = std::move(done);
    // Remote paths are not always valid UTF-8: replace rather than fail the write.
    return record.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<PartState> parse_part_state(std::string_view text) {
    auto read = shell::read_json(text, strict_json);
    const json* value = std::get_if<json>(&read);
    if (!value) return std::nullopt;
    if (value->is_array()) {
        if (value->size() != 6) return std::nullopt;
        const auto& a = *value;
        return part_state_from(a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    if (!value->is_object()) return std::nullopt;
    const json* fields[6];
    const char* names[6] = {"v", "zaduzu", "size", "etag", "chunk", "done"};
    for (int i = 0; i < 6; ++i) {
        fields[i] = member(*value, names[i]);
        if (!fields[i]) return std::nullopt;
    }
    return part_state_from(*fields[0], *fields[1], *fields[2], *fields[3], *fields[4], *fields[5]);
}

void save_part_state(const Folder& folder, const std::string& record_name, const std::string& remote,
                     const std::string& etag, HashGate& done, std::uint64_t size, std::uint64_t chunk) {
    PartState state;
    state.zaduzu = remote;
    state.size = size;
    state.etag = etag;
    state.chunk = chunk;
    {
        std::lock_guard lock(done.mutex);
        state.done = bitmap_to_ranges(done.ready);
    }
    std::string text;
    try {
        text = write_part_state(state);
    } catch (const std::exception&) {
        return;
    }
    auto fd = folder.open_file(record_name, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return;
    (void)write_all_at(*fd, text.data(), text.size(), 0);
    ::close(*fd);
}

std::optional<PartState> read_part_state(const Folder& folder, const std::string& record_name) {
    auto fd = folder.open_file(record_name, O_RDONLY);
    if (!fd) return std::nullopt;
    auto read = shell::read_to_limit(*fd, record_read_limit);
    ::close(*fd);
    const auto* text = std::get_if<std::string>(&read);
    if (!text) return std::nullopt;
    return parse_part_state(*text);
}

// ----- stat -------------------------------------------------------------------------------------------

Result<ZaduzuStat, std::string> parse_zaduzu_stat(std::string_view body) {
    auto read = shell::read_json(body, strict_json);
    if (auto* refused = std::get_if<shell::JsonRefusal>(&read)) return refused->text;
    const json* value = &std::get<json>(read);
    // An object by name, or an array of the members in order (the trailing ones may be left out).
    const json* kind = nullptr;
    const json* size = nullptr;
    const json* etag = nullptr;
    const json* blake3 = nullptr;
    if (value->is_object()) {
        kind = member(*value, "kind");
        size = member(*value, "size");
        etag = member(*value, "etag");
        blake3 = member(*value, "blake3");
        if (!kind) return std::string("missing field `kind`");
    } else if (value->is_array()) {
        const auto& a = *value;
        if (a.empty() || a.size() > 4) return "an array of " + std::to_string(a.size()) + " values is not a file stat";
        kind = &a[0];
        if (a.size() > 1) size = &a[1];
        if (a.size() > 2) etag = &a[2];
        if (a.size() > 3) blake3 = &a[3];
    } else {
        return std::string("expected a file stat object");
    }
    ZaduzuStat stat;
    if (!kind->is_string()) return std::string("`kind` is not a text");
    stat.kind = kind->get<std::string>();
    if (size) {
        const auto n = as_u64(*size);
        if (!n) return std::string("`size` is not an unsigned 64-bit number");
        stat.size = *n;
    }
    if (etag) {
        if (!etag->is_string()) return std::string("`etag` is not a text");
        stat.etag = etag->get<std::string>();
        // It goes back to the daemon in If-Range; one that no header can carry is a bad answer
        // now, not a broken connection at the first chunk.
        if (!http::is_field_value(stat.etag)) return std::string("`etag` holds a control character");
    }
    if (blake3 && !blake3->is_null()) {
        if (!blake3->is_string()) return std::string("`blake3` is neither a text nor null");
        stat.blake3 = blake3->get<std::string>();
    }
    return stat;
}

boost::asio::awaitable<XResult<ZaduzuStat>> fetch_zaduzu_stat(TransferContext ctx, std::string remote,
                                                              bool with_blake3) {
    std::vector<std::pair<std::string, std::string>> query = {{"path", std::move(remote)}};
    if (with_blake3) query.emplace_back("blake3", "true");
    auto request = http::build_request("GET", ctx.base_url + "/v1/files/stat" + form_query(query));
    // Hashing a big file on the other computer takes long; a plain stat may wait for its owner's approval.
    request.timeout = with_blake3 ? std::chrono::seconds(900) : std::chrono::seconds(ctx.approval_wait() + 30);
    auto sent = co_await send_request(ctx, std::move(request));
    if (!sent) co_return std::move(sent).error();
    auto answer = co_await check_status(ctx, std::move(sent.value()));
    if (!answer) co_return std::move(answer).error();
    auto body = co_await read_body(ctx, answer.value());
    if (!body) co_return std::move(body).error();
    auto stat = parse_zaduzu_stat(body.value());
    if (!stat) co_return unexpected_answer(stat.error());
    co_return std::move(stat).value();
}

boost::asio::awaitable<XResult<std::string>> fetch_zaduzu_blake3(TransferContext ctx, std::string remote,
                                                                 std::optional<std::string> first) {
    if (first) co_return std::move(*first);
    auto stat = co_await fetch_zaduzu_stat(ctx, std::move(remote), true);
    if (!stat) co_return std::move(stat).error();
    if (!stat->blake3)
        co_return TransferError::other("checksum_unavailable", "zvd did not report a BLAKE3 for that file");
    co_return std::move(*stat->blake3);
}

}  // namespace vidovo::xfer
