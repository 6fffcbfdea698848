#include "app/modes.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/self_check.hpp"
#include "platform/platform_info.hpp"
#include "platform/presence.hpp"
#include "programs/zv_locator.hpp"
#include "setup/helper.hpp"
#include "stream/viewer.hpp"

namespace vidovo {
namespace {

void print_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int print_status(const SetupHost& host) {
    std::string text = helper_status_json(gather_helper_status(host));
    print_line(text.empty() ? "{}" : text);
    return 0;
}

int print_failure(const SetupHost& host, const std::string& message) {
    nlohmann::ordered_json failure{{"error", message}, {"status", gather_helper_status(host).status}};
    print_line(failure.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return 1;
}

}  // namespace

Mode classify_mode(const std::vector<std::string>& args) {
    if (args.size() < 2) return Mode::normal;
    const std::string& first = args[1];
    if (first == "--helper") return Mode::helper;
    if (first == "--self-check") return Mode::self_check;
    if (first == "--presence-test") return Mode::presence_test;
    return Mode::normal;
}

int run_helper_mode(const std::string& verb) {
    const SetupHost host = local_setup_host(Timings{});
    if (verb == "status") return print_status(host);
    if (verb == "register") {
        auto done = turn_on_helper(host);
        return done ? print_status(host) : print_failure(host, done.error().text());
    }
    if (verb == "unregister") {
        auto done = set_helper_registered(host, false);
        return done ? print_status(host) : print_failure(host, done.error().text());
    }
    if (verb == "open-settings") {
        // Linux desktops have no page of programs started at login; the status is all there is.
        std::fputs("there is no login items page to open on this desktop; nothing was opened\n", stderr);
        return print_status(host);
    }
    return print_failure(host, "unknown verb `" + verb + "` (status, register, unregister, open-settings)");
}

int run_mode(Mode mode, const std::vector<std::string>& args) {
    switch (mode) {
        case Mode::helper:
            return run_helper_mode(args.size() > 2 ? args[2] : std::string());
        case Mode::self_check:
            print_line(self_check(stream_viewer_candidates(), find_zv_cli()).dump());
            return 0;
        case Mode::presence_test:
            return presence_test();
        case Mode::normal:
            break;
    }
    return 0;
}

}  // namespace vidovo
