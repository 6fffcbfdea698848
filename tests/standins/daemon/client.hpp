// Starts zv-standin-daemon for a GoogleTest and drives its control socket (blocking calls, for
// test bodies). Include as "standins/daemon/client.hpp".
//
//   standin::daemon_process zvd({{"local", "127.0.0.1:7313"}, {"connect", "127.0.0.1:7314"}});
//   zvd.set_scenario({{"rules", {{{"path", "/v1/info"}, {"reply", {{"status", 503}}}}}}});
//   const auto since = zvd.clear();
//   ... exercise the code under test ...
//   auto requests = zvd.log("request", since);
//
// Fixed ports and tailnet addresses need a private network namespace (tests/standins/netns-run);
// "127.0.0.1:0" listeners work anywhere, and port() tells where they landed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <nlohmann/json.hpp>

namespace standin {

class daemon_process {
public:
    using json = nlohmann::json;
    using listen_list = std::vector<std::pair<std::string, std::string>>;  // name, host:port

    // Starts the stand-in and returns once every listener is bound. Throws when it cannot start.
    explicit daemon_process(const listen_list& listen, const json& scenario = json::object(),
                            std::vector<std::string> extra_args = {})
        : dir_(make_dir()), pipe_(io_) {
        try {
            start(listen, scenario, extra_args);
        } catch (...) {
            stop();
            throw;
        }
    }

    ~daemon_process() { stop(); }

    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    // The port a listener was bound to (the first listener of that name).
    std::uint16_t port(const std::string& name) const { return ports_.at(name); }
    std::string log_path() const { return (dir_ / "requests.jsonl").string(); }

    // One control command; answers the stand-in's reply, throws std::runtime_error when refused.
    json control(const json& command) {
        const std::string line = command.dump() + "\n";
        boost::asio::write(control_, boost::asio::buffer(line));
        const auto n = boost::asio::read_until(control_, boost::asio::dynamic_buffer(input_), '\n');
        json answer = json::parse(input_.substr(0, n));
        input_.erase(0, n);
        if (!answer.value("ok", false)) throw std::runtime_error(answer.value("error", std::string("refused")));
        return answer;
    }

    void set_scenario(const json& scenario) { control({{"op", "scenario"}, {"scenario", scenario}}); }

    // Log entries after sequence number `since`, of `kind` when not empty.
    json log(const std::string& kind = {}, std::uint64_t since = 0) {
        json cmd = {{"op", "log"}, {"since", since}};
        if (!kind.empty()) cmd["kind"] = kind;
        return control(cmd)["entries"];
    }

    // Waits until `count` entries of `kind` after `since` exist; throws when `limit` passes first.
    // The wait ends as soon as they are there: the limit only catches what never comes, however
    // long a loaded machine takes to bring it.
    json wait(const std::string& kind, std::uint64_t since, std::size_t count = 1,
              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        json cmd = {{"op", "wait"}, {"since", since}, {"count", count}, {"timeout_ms", limit.count()}};
        if (!kind.empty()) cmd["kind"] = kind;
        json answer = control(cmd);
        if (answer["timed_out"].get<bool>())
            throw std::runtime_error("the stand-in's log did not reach " + std::to_string(count) + " entries");
        return answer["entries"];
    }

    // Forgets the log kept in memory; answers the last sequence number, to pass as `since`.
    std::uint64_t clear() { return control({{"op", "clear"}})["seq"].get<std::uint64_t>(); }

    // $ZV_STANDIN_DAEMON, else the build folder the tests were configured in.
    static std::string binary() {
        if (const char* path = std::getenv("ZV_STANDIN_DAEMON")) return path;
        if (const char* build = std::getenv("VIDOVO_BINARY_DIR"))
            return std::string(build) + "/tests/standins/daemon/zv-standin-daemon";
        throw std::runtime_error("set ZV_STANDIN_DAEMON or VIDOVO_BINARY_DIR to find zv-standin-daemon");
    }

private:
    void start(const listen_list& listen, const json& scenario, const std::vector<std::string>& extra_args) {
        const auto control = (dir_ / "control.sock").string();
        std::ofstream(dir_ / "scenario.json") << scenario.dump();
        std::vector<std::string> args = {"--control",        control,      "--log",
                                         log_path(),         "--scenario", (dir_ / "scenario.json").string(),
                                         "--die-with-parent"};
        for (const auto& [name, where] : listen) {
            args.push_back("--listen");
            args.push_back(name + "=" + where);
        }
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        proc_.emplace(io_, binary(), args, boost::process::v2::process_stdio{nullptr, pipe_, {}});

        std::string out;
        for (;;) {
            boost::system::error_code ec;
            const auto n = boost::asio::read_until(pipe_, boost::asio::dynamic_buffer(out), '\n', ec);
            if (ec) throw std::runtime_error("zv-standin-daemon did not start (see its standard error)");
            const std::string line = out.substr(0, n - 1);
            out.erase(0, n);
            if (line == "ready") break;
            if (line.rfind("listening ", 0) == 0) {
                const auto name_end = line.find(' ', 10);
                const auto where = line.substr(name_end + 1);
                ports_.emplace(line.substr(10, name_end - 10),
                               static_cast<std::uint16_t>(std::stoul(where.substr(where.rfind(':') + 1))));
            }
        }
        control_.connect(boost::asio::local::stream_protocol::endpoint(control));
    }

    void stop() {
        boost::system::error_code ec;
        control_.close(ec);
        if (proc_) {
            proc_->request_exit(ec);  // SIGTERM: it stops at once
            proc_->wait(ec);
            proc_.reset();
        }
        std::filesystem::remove_all(dir_, ec);
    }

    static std::filesystem::path make_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv-standin-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the stand-in");
        return pattern;
    }

    std::filesystem::path dir_;
    boost::asio::io_context io_;
    boost::asio::readable_pipe pipe_;
    std::optional<boost::process::v2::process> proc_;
    boost::asio::local::stream_protocol::socket control_{io_};
    std::string input_;
    std::map<std::string, std::uint16_t> ports_;
};

}  // namespace standin
