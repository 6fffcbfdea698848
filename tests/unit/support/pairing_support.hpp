// A private world for the pairing commands: a temporary data folder (so the viewer's
// configuration folder is the test's own), a resource folder whose viewer is the stand-in
// `zv-stream-view`, a home folder whose `zv` is the stand-in tool, their logs, and a join code in
// the environment that must never reach either.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/process_state.hpp"
#include "core/timings.hpp"
#include "support/client_support.hpp"
#include "support/descriptor_support.hpp"
#include "support/leaf_support.hpp"

namespace pairing_test {

namespace fs = std::filesystem;
using nlohmann::json;

class PairingWorld {
public:
    PairingWorld() {
        fs::create_directories(tmp.path() / "res/zv-stream");
        fs::create_symlink(leaf_test::standins_dir() / "zv-stream-view", tmp.path() / "res/zv-stream/zv-stream-view");
        fs::create_directories(tmp.path() / "home/.local/bin");
        fs::create_symlink(leaf_test::standin_zv(), tmp.path() / "home/.local/bin/zv");
        vidovo::set_resource_dir((tmp.path() / "res").string());
    }
    ~PairingWorld() { vidovo::set_resource_dir(std::nullopt); }

    fs::path config_dir() const { return tmp.path() / "data/dir.ud.idovez/stream-view"; }
    fs::path viewer_path() const { return tmp.path() / "res/zv-stream/zv-stream-view"; }
    void write_config(const std::string& relative, const std::string& text = "pem\n") const {
        fs::create_directories((config_dir() / relative).parent_path());
        std::ofstream(config_dir() / relative) << text;
    }
    // What the viewer does, per verb (see tests/standins/viewer/verbs.py).
    void script_viewer(const json& scenario) { viewer_scenario.emplace("ZV_VIEWER_STANDIN_SCENARIO", scenario.dump()); }

    // Every event the viewer stand-in logged, in order.
    std::vector<json> viewer_log() const {
        std::vector<json> out;
        std::ifstream in(tmp.path() / "viewer.log");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with('{')) out.push_back(json::parse(line));  // a stream run logs plain lines
        return out;
    }
    // The argument lists of the viewer runs of `verb`.
    std::vector<json> viewer_runs(const std::string& verb) const {
        std::vector<json> out;
        for (const auto& e : viewer_log())
            if (e.value("verb", "") == verb && e.contains("argv")) out.push_back(e);
        return out;
    }
    // Puts a viewer in place that writes its pid to "hung.pid" and never answers.
    fs::path hang_viewer() const {
        const fs::path script = tmp.path() / "hung-viewer";
        std::ofstream(script) << "#!/bin/sh\necho $$ >" << (tmp.path() / "hung.pid").string() << "\nexec sleep 600\n";
        fs::permissions(script, fs::perms(0755));
        fs::remove(viewer_path());
        fs::create_symlink(script, viewer_path());
        return script;
    }
    // The pid the hung viewer wrote once its run has ended (0 when it was ended before it got that
    // far), and the next run's file.
    int hung_pid() const {
        std::ifstream in(tmp.path() / "hung.pid");
        int pid = 0;
        return in >> pid ? pid : 0;
    }
    void forget_hung_pid() const { fs::remove(tmp.path() / "hung.pid"); }
    std::string zv_log() const { return leaf_test::read_file(tmp.path() / "zv.log"); }

    leaf_test::TempDir tmp;
    leaf_test::ScopedEnv data{"XDG_DATA_HOME", (tmp.path() / "data").string()};
    leaf_test::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
    leaf_test::ScopedEnv viewer_log_env{"ZV_VIEWER_STANDIN_LOG", (tmp.path() / "viewer.log").string()};
    leaf_test::ScopedEnv zv_log_env{"ZV_STANDIN_LOG", (tmp.path() / "zv.log").string()};
    leaf_test::ScopedEnv join_code{"ZV_JOIN_CODE", "zvj3.must-never-reach-a-child"};
    leaf_test::ScopedEnv no_scenario{"ZV_VIEWER_STANDIN_SCENARIO", std::nullopt};
    std::optional<leaf_test::ScopedEnv> viewer_scenario;
};

// Waits (at most leaf_test::hang_limit) until process `pid` is gone or only a zombie waiting to be
// reaped: a killed process still has to be given the processor to end.
inline bool process_ends_soon(int pid) {
    return leaf_test::wait_until([pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    });
}

// This process's open descriptors other than sockets (an idle connection that the daemon client
// keeps is one): the pipes and process handles of a run, and files.
inline std::size_t non_socket_descriptors() {
    const auto open = descriptor_test::open_descriptors();
    return open.all - open.sockets;
}

// The shared pool's event loop opens its own descriptors with its first wait; opened here, so that
// a count taken next is not changed by it.
inline void open_shared_event_loop() {
    client_test::run_on_pool([]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer first(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(0));
        co_await first.async_wait(boost::asio::use_awaitable);
    }());
}

// Short waits for everything a test does not hold on purpose.
inline vidovo::Timings quick_timings() {
    vidovo::Timings t;
    t.connect.gate_memo = std::chrono::seconds(0);
    t.connect.device_port_attempt = std::chrono::milliseconds(200);
    t.connect.device_port_pause = std::chrono::milliseconds(20);
    t.pairing.post_delay = std::chrono::milliseconds(50);
    t.pairing.port_wait = std::chrono::milliseconds(500);
    return t;
}

}  // namespace pairing_test
