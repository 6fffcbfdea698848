// zv-standin-daemon: plays this computer's daemon, its connect service and the daemons of other
// computers for RI Vidovo's tests, answering as a scenario scripts and logging what it receives.
//
//   zv-standin-daemon --listen local=127.0.0.1:7313 --listen connect=127.0.0.1:7314
//                     --listen peer-a=100.101.102.103:7313 [--scenario FILE] [--log FILE]
//                     [--control PATH | --control 127.0.0.1:PORT] [--log-body-limit BYTES]
//                     [--request-body-limit BYTES] [--stream-port HOST:PORT] [--die-with-parent]
//
// Prints "listening <name> <address>:<port>" per listener, then "ready" once all are bound.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include <sys/prctl.h>

#include "standin.hpp"

namespace standin {
namespace {

// Turns the command line into a set of listeners served by one thread. run() parses the options,
// reads the scenario, binds each listener, hands every acceptor to a coroutine and then blocks in
// io.run() until a signal stops it. The coroutines share one world, which holds the current
// scenario, the log, the routes and the listeners. Bad arguments, an unreadable scenario and an
// address that cannot be bound end the process with exit code 2 before "ready" is printed, so a
// test that sees "ready" can connect.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "zv-standin-daemon: " << problem << "\n"
              << "usage: zv-standin-daemon --listen NAME=HOST:PORT... [--scenario FILE] [--log FILE]\n"
              << "       [--control PATH|HOST:PORT] [--log-body-limit BYTES] [--request-body-limit BYTES]\n"
              << "       [--stream-port HOST:PORT] [--die-with-parent]\n"
              << "NAME is local, connect, or a peer's name (letters, digits, - and _).\n";
    std::exit(2);
}

// The whole text has to be consumed: "12k" converts to 12 with used at 2 of 3 characters, so it is
// refused. Empty, non-numeric and oversized input makes stoull throw, and that too ends in
// usage(), which does not return.
std::size_t parse_size(const std::string& text, const std::string& flag) {
    try {
        std::size_t used = 0;
        const auto v = std::stoull(text, &used);
        if (used == text.size()) return static_cast<std::size_t>(v);
    } catch (const std::exception&) {}
    usage(flag + " takes a number of bytes");
}

options parse_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves the shared index past the value it returns. For "--log out" at i = 1 it hands back
        // argv[2] and leaves i at 2, so the loop goes on at 3 and never reads the value as a flag.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--listen") {
            const std::string v = value();
            const auto eq = v.find('=');
            if (eq == std::string::npos) usage("--listen takes NAME=HOST:PORT");
            o.listen.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--scenario") {
            o.scenario_file = value();
        } else if (arg == "--log") {
            o.log_file = value();
        } else if (arg == "--control") {
            o.control = value();
        } else if (arg == "--log-body-limit") {
            o.log_body_limit = parse_size(value(), arg);
        } else if (arg == "--request-body-limit") {
            o.request_body_limit = parse_size(value(), arg);
        } else if (arg == "--stream-port") {
            o.stream_ports.push_back(value());
        } else if (arg == "--die-with-parent") {
            o.die_with_parent = true;
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (o.listen.empty()) usage("nothing to listen on");
    return o;
}

// HOST:PORT with an IP literal (IPv6 in brackets); names are not resolved.
tcp::endpoint parse_endpoint(const std::string& text) {
    // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:7313"
    // splits into "[::1]" and "7313", and the brackets then come off to leave "::1" for
    // make_address.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) usage(text + " is not HOST:PORT");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    beast::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) usage(host + " is not an IP address");
    const auto port = parse_size(text.substr(colon + 1), "a port");
    // Checked before the narrowing cast, which would turn 70000 into 4464. Port 0 passes and lets
    // the system pick a free port, which is why run() reports the acceptor's own endpoint and not
    // the text it was given.
    if (port > 65535) usage(text + " has no valid port");
    return {address, static_cast<unsigned short>(port)};
}

std::string to_text(const tcp::endpoint& ep) {
    std::ostringstream out;
    out << ep;
    return out.str();
}

tcp::acceptor bind(asio::io_context& io, const tcp::endpoint& ep) {
    tcp::acceptor acceptor(io);
    try {
        acceptor.open(ep.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        // Keeps an IPv6 wildcard listener from claiming the IPv4 side of the port, so both
        // families can be listened on separately.
        if (ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
        acceptor.bind(ep);
        acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
        std::cerr << "zv-standin-daemon: cannot listen on " << ep << ": " << e.code().message() << "\n";
        std::exit(2);
    }
    return acceptor;
}

json read_scenario_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) usage("cannot read the scenario " + path);
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value
    // and is reported through usage().
    const json doc = json::parse(text.str(), nullptr, false);
    if (doc.is_discarded()) usage("the scenario " + path + " is not JSON");
    return doc;
}

}  // namespace

// Accepts connections only to record that they arrived: each one is logged and closed without
// reading a byte. The coroutine owns the acceptor, while the world is a reference and has to
// outlive it.
asio::awaitable<void> serve_stream_port(tcp::acceptor acceptor, world& w) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        beast::error_code ignored;
        w.log.add({{"kind", "stream_connect"}, {"local", to_text(socket.local_endpoint(ignored))}});
        socket.close(ignored);
    }
}

namespace {

// Starts one serve_http coroutine per connection and goes straight back to accepting, so a slow
// exchange does not hold up the next client. The listener and the world are held by reference and
// must stay in place while the loop runs.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, const listener_info& listener, world& w) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        socket.set_option(tcp::no_delay(true), ec);
        // An exception that leaves serve_http ends up here as a log entry, so one failed
        // connection shows in the log and the accept loop carries on.
        asio::co_spawn(w.exec, serve_http(std::move(socket), listener, w), [&w](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                w.log.add({{"kind", "error"}, {"error", ex.what()}});
            }
        });
    }
}

int run(int argc, char** argv) {
    const options opts = parse_options(argc, argv);
    // The death signal is requested first and the parent checked second. A parent that dies in
    // between is then noticed by the check, and one that dies later by the signal.
    if (opts.die_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1) return 0;  // the parent is already gone
    }

    asio::io_context io(1);
    // Declared after the io_context, so joined before it goes: a worker's last act is a post to it.
    asio::thread_pool workers(4);
    event_log log(io.get_executor(), opts.log_file, opts.log_body_limit);
    router routes;
    add_default_routes(routes);
    add_file_routes(routes, io.get_executor(), workers);
    add_stream_routes(routes);
    add_approval_routes(routes);
    receivers receive;
    // Filled by position, so these values must follow the order of world's fields. The log, routes
    // and receivers are declared earlier and so outlive it.
    world w{io.get_executor(), opts, log, routes, {}, {}, 1, {}, &receive};
    if (opts.scenario_file) {
        try {
            w.current = parse_scenario(read_scenario_file(*opts.scenario_file));
        } catch (const std::exception& e) {
            usage(std::string("bad scenario: ") + e.what());
        }
    }

    std::vector<tcp::acceptor> acceptors;
    for (const auto& [name, where] : opts.listen) {
        // Any name other than local and connect is a peer. That name doubles as the peer's id in
        // device lists and dial paths, hence the is_safe_id check.
        const std::string role = name == "local" || name == "connect" ? name : "peer";
        if (role == "peer" && !is_safe_id(name)) usage(name + " is not a usable peer name");
        acceptors.push_back(bind(io, parse_endpoint(where)));
        w.listeners.push_back({name, role, acceptors.back().local_endpoint()});
    }
    // Kept apart from the binding loop because accept_loop holds a reference into w.listeners. A
    // push_back after the first spawn could move the elements and leave that reference dangling.
    for (std::size_t i = 0; i < acceptors.size(); ++i)
        asio::co_spawn(io, accept_loop(std::move(acceptors[i]), w.listeners[i], w), asio::detached);

    for (const auto& where : opts.stream_ports) {
        auto acceptor = bind(io, parse_endpoint(where));
        std::cout << "stream-port " << acceptor.local_endpoint() << "\n";
        asio::co_spawn(io, serve_stream_port(std::move(acceptor), w), asio::detached);
    }

    if (opts.control) {
        // A slash is what tells a socket path from HOST:PORT, so a socket in the working directory
        // has to be given as "./name". A file left at that path is removed first, since binding to
        // an existing one fails.
        if (opts.control->find('/') != std::string::npos) {
            ::unlink(opts.control->c_str());
            asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(*opts.control));
            asio::co_spawn(io, serve_control_unix(std::move(acceptor), w), asio::detached);
        } else {
            const auto ep = parse_endpoint(*opts.control);
            if (!ep.address().is_loopback()) usage("the control port must be on a loopback address");
            auto acceptor = bind(io, ep);
            std::cout << "control " << acceptor.local_endpoint() << "\n";
            asio::co_spawn(io, serve_control_tcp(std::move(acceptor), w), asio::detached);
        }
    }

    // SIGTERM is also what --die-with-parent delivers, so a lost parent and a plain stop take the
    // same way out: io.run() returns and run() yields 0.
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](const beast::error_code&, int) { io.stop(); });

    for (const auto& l : w.listeners) std::cout << "listening " << l.name << " " << l.endpoint << "\n";
    // std::endl flushes, which matters when stdout is a pipe and the test waits for this line. The
    // sockets already listen, so a client that connects before io.run() is queued.
    std::cout << "ready" << std::endl;
    io.run();
    return 0;
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
    // A client that drops a connection mid-body (a cancelled transfer, a refused range) must end
    // that connection only, not the whole stand-in.
    std::signal(SIGPIPE, SIG_IGN);
    return standin::run(argc, argv);
}
