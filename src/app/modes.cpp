#include "app/modes.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/self_check.hpp"
#include "platform/login_item.hpp"
#include "platform/platform_info.hpp"
#include "platform/presence.hpp"
#include "programs/zv_locator.hpp"
#include "stream/viewer.hpp"

namespace vidovo {
namespace {

void print_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int print_status() {
    std::string text = helper_status_json(gather_helper_status());
    print_line(text.empty() ? "{}" : text);
    return 0;
}

int print_failure(const std::string& message) {
    nlohmann::ordered_json failure{{"error", message}, {"status", gather_helper_status().status}};
    print_line(failure.dump());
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
    if (verb == "status") return print_status();
    if (verb == "register") {
        auto done = turn_on_helper();
        return done ? print_status() : print_failure(done.error().text());
    }
    if (verb == "unregister") {
        auto done = set_helper_registered(false);
        return done ? print_status() : print_failure(done.error().text());
    }
    if (verb == "open-settings") {
        open_login_items_settings();
        return print_status();
    }
    return print_failure("unknown verb `" + verb + "` (status, register, unregister, open-settings)");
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
