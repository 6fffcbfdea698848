#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "base/text.hpp"
#include "core/core.hpp"
#include "core/registries.hpp"
#include "stream/stream.hpp"

namespace vidovo {

using nlohmann::json;

namespace {

Error bad(std::string what) { return make_error("bad_request", std::move(what)); }

// An integer member within [lo, hi]; a floating-point number (60.0 too) is not an integer.
// (Every range here has hi >= 0, so an unsigned value within it fits a signed one.)
bool integer_within(const json& v, std::int64_t lo, std::int64_t hi) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(hi) && static_cast<std::int64_t>(u) >= lo;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
    return false;
}

// A display's coordinate: an integer of absolute value below 1,000,000, else 0.
std::int64_t coordinate(const json& display, const char* key) {
    auto it = display.find(key);
    if (it == display.end()) return 0;
    return integer_within(*it, -999999, 999999) ? it->get<std::int64_t>() : 0;
}

// A number in [0, limit) as a floating-point number, else nothing.
std::optional<double> number_below(const json& display, const char* key, double limit) {
    auto it = display.find(key);
    if (it == display.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!(v >= 0 && v < limit)) return std::nullopt;
    return v;
}

Result<json> rebuild_display(const json& in) {
    if (!in.is_object()) return bad("display id");
    json out = json::object();
    auto id = in.find("id");
    if (id == in.end() || !(id->is_number() || (id->is_string() && id->get_ref<const std::string&>().size() <= 64)))
        return bad("display id");
    out["id"] = *id;
    auto name = in.find("name");
    out["name"] = name != in.end() && name->is_string() ? strip_control_chars(name->get_ref<const std::string&>(), 80)
                                                        : std::string();
    for (const char* key : {"x", "y", "w", "h"}) out[key] = coordinate(in, key);
    auto refresh = number_below(in, "refresh_hz", 1000);
    out["refresh_hz"] = refresh ? json(*refresh) : json(nullptr);
    auto primary = in.find("primary");
    out["primary"] = primary != in.end() && primary->is_boolean() && primary->get<bool>();
    out["scale_factor"] = number_below(in, "scale_factor", 16).value_or(1.0);
    auto stream_id = in.find("stream_id");
    if (stream_id != in.end() && stream_id->is_string()) {
        if (!is_display_id(stream_id->get_ref<const std::string&>())) return bad("stream_id");
        out["stream_id"] = *stream_id;
    } else {
        out["stream_id"] = nullptr;
    }
    return out;
}

}  // namespace

Result<json> rebuild_stream_command(const json& command) {
    std::string cmd;
    if (command.is_object()) {
        auto it = command.find("cmd");
        if (it != command.end() && it->is_string()) cmd = it->get<std::string>();
    }
    json out = {{"cmd", cmd}};
    auto copy_bool = [&](const char* key) {
        auto it = command.find(key);
        if (it != command.end() && it->is_boolean()) out[key] = *it;
    };
    if (cmd == "get_state" || cmd == "disconnect") return out;
    if (cmd == "show_menu") return copy_bool("visible"), out;
    if (cmd == "show_stats") return copy_bool("enabled"), out;
    if (cmd == "set_fullscreen") return copy_bool("fullscreen"), out;
    if (cmd == "set_quality") {
        struct Range {
            const char* key;
            std::int64_t lo, hi;
        };
        for (const Range& r : {Range{"width", 320, 7680}, Range{"height", 200, 4320}, Range{"fps", 10, 240},
                               Range{"bitrate_kbps", 500, 500000}}) {
            auto it = command.find(r.key);
            if (it == command.end() || it->is_null()) continue;
            if (!integer_within(*it, r.lo, r.hi)) return bad(std::string(r.key) + " out of range");
            out[r.key] = it->get<std::int64_t>();
        }
        auto codec = command.find("codec");
        if (codec != command.end() && codec->is_string()) {
            const auto& c = codec->get_ref<const std::string&>();
            if (c != "auto" && c != "h264" && c != "hevc" && c != "av1") return bad("codec");
            out["codec"] = c;
        }
        return out;
    }
    if (cmd == "set_display") {
        auto it = command.find("display");
        const std::string d = it != command.end() && it->is_string() ? it->get<std::string>() : "";
        if (!d.empty() && d != "default" && !is_display_id(d)) return bad("display");
        out["display"] = d;
        return out;
    }
    if (cmd == "set_displays") {
        auto it = command.find("displays");
        if (it == command.end() || !it->is_array()) return bad("displays must be a list");
        if (it->size() > 16) return bad("too many displays");
        json displays = json::array();
        for (const auto& d : *it) {
            auto rebuilt = rebuild_display(d);
            if (!rebuilt) return rebuilt.error();
            displays.push_back(std::move(*rebuilt));
        }
        out["displays"] = std::move(displays);
        return out;
    }
    return bad("unknown stream command");
}

Status send_stream_control(std::uint32_t pid, std::string line) {
    switch (stream_procs_send(pid, std::move(line))) {
        case ControlSend::sent:
            return success();
        case ControlSend::not_running:
            return make_error("not_found", "that stream is not running");
        case ControlSend::closed:
            break;
    }
    return make_error("not_found", "the stream's control channel is closed");
}

Status stream_command(std::uint32_t pid, const json& command) {
    auto rebuilt = rebuild_stream_command(command);
    if (!rebuilt) return rebuilt.error();
    return send_stream_control(pid, rebuilt->dump());
}

bool end_stream(std::uint32_t pid) {
    auto stop = stream_procs_take_stop(pid);
    return stop && stop->send(Signal{});
}

namespace {
// Fires the stop signal of the pid's entry only while it is still the start `token`: a viewer that
// ended meanwhile may have left its number to a newer one of ours.
bool end_stream_of(std::uint32_t pid, std::uint64_t token) {
    auto stop = stream_procs_take_stop(pid, token);
    return stop && stop->send(Signal{});
}
}  // namespace

bool stream_stop(Core& core, std::uint32_t pid) {
    // Only our own viewers are ever stopped: the pid must be an entry of the registry, and the
    // kill goes through the entry's own signal, never kill() on a number from the page.
    const auto token = stream_procs_token(pid);
    if (!token) return false;
    if (!send_stream_control(pid, R"({"cmd":"disconnect"})")) return end_stream_of(pid, *token);
    core.runtime.spawn([](Core& core, std::uint32_t pid, std::uint64_t token) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(core.runtime.executor(), core.state.timings.stream.stop_fallback);
        co_await timer.async_wait(use_tuple);
        (void)end_stream_of(pid, token);
    }(core, pid, *token));
    return true;
}

}  // namespace vidovo
