// The stand-in daemon's shared types: what a test scripts (scenario, rules, replies, websocket
// scripts), what a request looks like to the code that answers it, and the process's state.
// The state lives on one thread (one io_context), so nothing here takes a lock; threads beside it
// only read large request bodies or hash and pack files, and post their results back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Asio completions as (error, value) tuples in coroutines, in place of exceptions.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using millis = std::chrono::milliseconds;
using header_list = std::vector<std::pair<std::string, std::string>>;

// A scenario or control command that cannot be understood; its text goes back to the test.
struct script_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// What an answer is made of
// ---------------------------------------------------------------------------------------------

// Bodies are sources, not buffers, so that a gigabyte can be served without holding it.
struct bytes_body {
    std::string data;
};
struct file_body {
    std::string path;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;  // to the end of the file when absent
    std::string tail;                     // sent after the file's bytes (a body longer than asked)
};
struct repeat_body {
    std::string unit;  // never empty
    std::uint64_t size = 0;
};
using body_source = std::variant<bytes_body, file_body, repeat_body>;

// One step of a scripted websocket conversation, run in order after the handshake.
struct ws_step {
    enum class kind { text, binary, lines, close, drop, wait, await_message, ping };
    kind what = kind::text;
    std::string data;                        // text, binary bytes, ping payload or close reason
    std::optional<std::uint64_t> fill_size;  // binary: a message of this many `fill` bytes instead of data
    unsigned char fill = 'x';
    std::optional<std::size_t> fragment;  // frame size when the message is split into frames
    std::uint64_t lines = 0;              // lines: how many numbered lines
    std::size_t message = 65536;          // lines: the size of each message (the last may be shorter)
    bool text_lines = false;              // lines: sent as text messages instead of binary ones
    bool echo_between = false;            // lines: the echo of what arrives goes out between their messages
    std::uint16_t code = 1000;            // close code
    // close: read nothing more, not even the answer, and end the connection this long after the
    // close frame, as a program that exits without waiting for the closing handshake
    std::optional<millis> linger;
    millis wait{0};
};

struct ws_script {
    header_list headers;  // added to the 101 answer
    std::vector<ws_step> steps;
    bool echo = true;  // after the steps, every message received is sent back as it came
    // In place of the echo: read at most this many bytes at a time and send them back before reading
    // more, as `cat` on a terminal does; nothing is read during the steps.
    std::optional<std::size_t> cat;
    // Nothing is read until the control command "ws_release", as a remote program that has stopped
    // taking input: what the client sends backs up in the sockets between.
    bool deaf = false;
    // In place of the echo: a shell waiting at this prompt on a terminal that echoes what is typed
    // (`typed_line`); text messages (the terminal's size) are taken and not echoed.
    std::optional<std::string> prompt;
};

// What a terminal in its usual (canonical) mode echoes of what is typed at a shell's prompt: Enter
// as CR LF followed by the prompt again, Backspace rubbing out the last character typed, Ctrl+C as
// "^C" and a fresh prompt, other control keys as "^X". The shell itself is left out: nothing runs.
class typed_line {
public:
    explicit typed_line(std::string prompt) : prompt_(std::move(prompt)) {}
    const std::string& prompt() const { return prompt_; }
    // The echo of `input`, which may end or begin inside a character.
    std::string echo(std::string_view input);

private:
    std::string prompt_;
    std::vector<unsigned> widths_;  // the columns each character of the line takes on the screen
};

// Bytes written on the connection outside any answer's own framing (interim answers before the
// answer, something unasked after it), after a wait.
struct raw_piece {
    std::string bytes;
    millis delay{0};
};
using raw_pieces = std::vector<raw_piece>;

struct reply {
    enum class mode {
        answer,     // an HTTP answer
        silent,     // accept the request and never answer
        close,      // close the connection without answering
        reset,      // abort the connection (TCP reset)
        websocket,  // accept the upgrade and run `ws`
    };
    mode how = mode::answer;
    unsigned status = 200;
    std::optional<std::string> reason;
    header_list headers;
    std::string raw_headers;              // bytes added to the head as they stand
    std::optional<std::string> raw_head;  // replaces the whole head (status line to blank line)
    body_source body = bytes_body{};
    std::optional<std::string> content_type;  // added unless a header names one
    bool content_length = true;
    bool chunked = false;
    std::optional<std::uint64_t> cut_body_at;  // send this much of the body, then close
    millis delay_head{0};
    millis delay_body{0};
    bool close_after = false;
    // Written before the answer: pieces without a wait go out in one write with what follows them
    // (the next piece, or the answer's head). Absent: the scenario's own `interim`.
    std::optional<raw_pieces> interim;
    raw_pieces after;  // written after the answer, when the connection is kept
    ws_script ws;
    // Set when the answer needs waiting for (hashing, compressing, a delay): the connection awaits
    // it on the event loop, so other connections go on being served meanwhile.
    std::function<asio::awaitable<reply>()> later;
    json note = json::object();  // added to the log's "answer" (which fault shaped it)
};

// ---------------------------------------------------------------------------------------------
// Scenario: scripted rules first, then the built-in answers
// ---------------------------------------------------------------------------------------------

struct rule {
    std::optional<std::string> role;     // "local", "connect" or "peer"
    std::optional<std::string> peer;     // a peer's name (listener name or dialled id)
    std::optional<std::string> via;      // "direct" or "dial"
    std::optional<std::string> method;   // compared with the method as sent
    std::optional<std::string> path;     // the path before "?"; a final "*" makes it a prefix
    std::optional<std::string> target;   // the whole target, query included
    std::optional<bool> upgrade;         // only websocket upgrades, or only other requests
    std::optional<std::uint64_t> times;  // answers this many requests, then no longer matches
    std::uint64_t hits = 0;
    reply answer;
};

// A fault a test injects into the built-in file routes (faults.cpp).
struct fault {
    std::string route;                   // policy, upload_start, chunk, finish, stat, get, captures, list
    std::optional<std::uint64_t> index;  // chunk and get: only that chunk index
    std::optional<std::string> peer;
    std::uint64_t after = 0;  // matching requests let through first
    std::uint64_t times = 1;  // 0: forever
    std::optional<unsigned> status;
    std::optional<std::string> error, message;
    std::optional<json> body;  // the whole answer body of a status fault
    std::string kind;          // stall, reset, short, long, wrong_range, changed, ... or empty
    millis delay{0};
    std::uint64_t seen = 0;   // matching requests so far
    std::uint64_t fired = 0;  // requests it shaped so far
};

struct capture {
    std::optional<std::string> mime;
    body_source body;
};

// The file routes' settings ("files" in the scenario).
struct file_settings {
    std::optional<std::string> home;  // "~" on the remote computer; $HOME when absent
    std::uint64_t approval_timeout_s = 120;
    std::optional<std::uint64_t> chunk_size;  // answered whatever the client asks
    bool stat_blake3 = false;                 // every stat carries the digest
};

std::vector<fault> parse_faults(const json& list);

// The stream host of the peers ("stream" in the scenario): what its status says, its paired
// viewers (changed by pairing and deleting), and whether pairing requests wait for a release.
struct stream_host {
    json bind_mode = "direct";
    json bind_address = nullptr;
    json clients = json::array();
    bool hold = false;
    std::uint64_t issued = 0;  // entry ids handed out
};
stream_host stream_host_of(const json& v);

// Approval requests waiting on each listener ("approvals" in the scenario), the approver keys the
// peers trust, and what was decided (which a new scenario forgets).
struct approval_book {
    std::map<std::string, json> lists;                     // "local" or a peer's name -> its waiting requests
    std::vector<std::string> approvers;                    // raw 32-byte Ed25519 public keys
    std::map<std::string, std::set<std::string>> decided;  // list name -> decided ids
    std::chrono::system_clock::time_point set_at;          // when entries with a lifetime were first asked
};
approval_book approval_book_of(const json& v);

struct scenario {
    bool defaults = true;  // the built-in answers; off, anything unscripted gets 404
    std::string self_id = "standin-self";
    std::string self_name = "standin-local";
    std::string account_id = "standin-account";
    std::optional<json> devices;              // the connect service's "devices" array as given
    std::map<std::string, std::string> dial;  // dialled id -> the peer that answers it
    std::vector<rule> rules;
    file_settings files;
    std::map<std::string, capture> captures;
    std::vector<fault> faults;
    stream_host stream;
    approval_book approvals;
    raw_pieces interim;              // before every answer whose reply has no `interim` of its own
    json document = json::object();  // the whole scenario, for answers added later
};

scenario parse_scenario(const json& doc);
reply parse_reply(const json& spec);

// ---------------------------------------------------------------------------------------------
// Requests and the process state
// ---------------------------------------------------------------------------------------------

struct listener_info {
    std::string name;  // as given on the command line: "local", "connect" or a peer's name
    std::string role;  // "local", "connect" or "peer"
    tcp::endpoint endpoint;
};

// A request as the code that answers it sees it. For the dial route, role, peer and target are
// those of the computer dialled, and wire_target is the connect service's whole target.
struct request_view {
    const listener_info& listener;
    std::string role;
    std::string peer;
    std::string via;  // "direct" or "dial"
    std::string target;
    std::string wire_target;
    const http::request<http::string_body>& msg;
    bool upgrade = false;

    std::string method() const { return std::string(msg.method_string()); }
    std::string path() const { return target.substr(0, target.find('?')); }
};

class event_log {
public:
    event_log(asio::any_io_executor exec, const std::optional<std::string>& file, std::size_t body_limit);
    ~event_log();
    event_log(const event_log&) = delete;
    event_log& operator=(const event_log&) = delete;

    // Stamps the entry with its sequence number and time, keeps it, appends it to the file and
    // wakes every waiter.
    void add(json entry);
    // Entries with a sequence number above `since`, of the given kind when one is given.
    json after(std::uint64_t since, const std::string& kind) const;
    // As `after`, but first waits (at most `limit`) until at least `count` such entries exist.
    asio::awaitable<json> wait(std::uint64_t since, std::string kind, std::size_t count, millis limit);
    // Forgets the entries kept in memory (the file keeps them); numbering goes on.
    std::uint64_t clear();
    // Adds the bytes to the entry as "<key>_b64", cut to the body limit, with "<key>_size".
    void put_body(json& entry, const std::string& key, std::string_view bytes) const;

private:
    std::size_t count_after(std::uint64_t since, const std::string& kind) const;

    asio::any_io_executor exec_;
    std::FILE* file_ = nullptr;
    std::size_t body_limit_;
    std::uint64_t seq_ = 0;
    std::vector<json> entries_;
    std::vector<asio::steady_timer*> waiters_;
};

struct options {
    std::vector<std::pair<std::string, std::string>> listen;  // name, host:port
    std::optional<std::string> scenario_file;
    std::optional<std::string> log_file;
    std::optional<std::string> control;  // a Unix socket path, or a loopback host:port
    std::size_t log_body_limit = 1 << 20;
    std::size_t request_body_limit = std::size_t(1) << 30;
    std::size_t ws_message_limit = std::size_t(1) << 30;
    std::vector<std::string> stream_ports;  // bare TCP listeners, host:port
    bool die_with_parent = false;
};

class router;

// A pairing request held until the test releases it; `answer` replaces the host's own answer.
struct held_pairing {
    explicit held_pairing(asio::any_io_executor exec) : release(exec, asio::steady_timer::time_point::max()) {}
    asio::steady_timer release;
    std::optional<reply> answer;
};

// Threads for blocking body reads; their reads give up once `stopping` is set, so that the pool
// can be joined even while a client holds a body back.
struct receivers {
    asio::thread_pool pool{16};
    std::atomic<bool> stopping{false};
    ~receivers() {
        stopping = true;
        pool.join();
    }
};

struct world {
    asio::any_io_executor exec;
    options opts;
    event_log& log;
    const router& routes;
    scenario current;
    std::vector<listener_info> listeners;
    std::uint64_t next_conn = 1;
    std::vector<std::shared_ptr<held_pairing>> held_pairings;
    // Threads that read large request bodies (upload chunks), so that receiving many of them at
    // once is not limited by the event loop's one thread. None: bodies are read on the loop.
    struct receivers* receive = nullptr;
    // The websockets that read nothing until released, each by the timer its reading waits on.
    std::vector<std::weak_ptr<asio::steady_timer>> deaf_sockets;

    std::vector<std::string> peer_names() const;
};

// ---------------------------------------------------------------------------------------------
// Built-in answers
// ---------------------------------------------------------------------------------------------

using handler = std::function<reply(const request_view&, world&)>;

// Answers that need no script. File routes and the like register here beside the defaults.
struct route {
    std::string role;  // "local", "connect", "peer", or "daemon" for local and peers alike
    std::string method;
    std::string path;  // before "?"; a final "*" makes it a prefix
    bool upgrade = false;
    handler answer;
    std::string name() const { return method + " " + path; }
};

class router {
public:
    void add(route r) { routes_.push_back(std::move(r)); }
    const route* find(const request_view& req) const;

private:
    std::vector<route> routes_;
};

void add_default_routes(router& routes);
// The file routes (upload, stat, ranged get, listing, captures, policy). Their sessions and digest
// cache outlive scenario changes; hashing and packing run on `workers`, which must be joined
// before the event loop's io_context goes.
void add_file_routes(router& routes, asio::any_io_executor loop, asio::thread_pool& workers);
// The stream host's routes on peers: status, pairing, the paired viewers and their removal.
void add_stream_routes(router& routes);
// Approval requests and decisions: the lists, decisions checked against their signatures, and the
// local daemon's version-3 signing.
void add_approval_routes(router& routes);
// The control command "stream_release": answers every held pairing request (with the command's
// "reply" when given, else as a host that accepted it).
json release_pairings(const json& cmd, world& w);
// The control command "ws_release": every websocket that reads nothing until released starts reading.
json release_websockets(world& w);

// The first fault of the scenario that shapes this request of `route`, counting it on every fault
// it matches; null when none fires.
const fault* pick_fault(world& w, const request_view& req, const std::string& route,
                        std::optional<std::uint64_t> index = std::nullopt);
// A fault's answer when it replaces the route's work altogether (status, relay_only, stall,
// reset); nothing when the route must run and the fault shapes its answer afterwards.
std::optional<reply> fault_instead(const fault& f);
// Shapes a finished answer by the fault's body faults (short, long); the rest is the route's.
void fault_after(const fault& f, reply& r);

// Who answers a request: the first scripted rule, else a built-in route, else 404. Relays the
// connect service's dial route to the computer named in it. `how` tells the log which it was.
reply dispatch(request_view& req, world& w, json& how);

// Small JSON answers used by the routes.
reply json_reply(unsigned status, json body);
reply error_reply(unsigned status, std::string error, std::string message);
bool path_matches(const std::string& pattern, const std::string& path);
bool is_safe_id(std::string_view id);

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

asio::awaitable<void> serve_http(tcp::socket socket, const listener_info& listener, world& w);
asio::awaitable<void> serve_websocket(beast::tcp_stream stream, http::request<http::string_body> req, ws_script script,
                                      std::uint64_t conn, world& w);
asio::awaitable<void> serve_control_tcp(tcp::acceptor acceptor, world& w);
asio::awaitable<void> serve_control_unix(asio::local::stream_protocol::acceptor acceptor, world& w);
// A bare TCP listener (the stream port of a home-network host): accepts, logs "stream_connect", closes.
asio::awaitable<void> serve_stream_port(tcp::acceptor acceptor, world& w);

// ---------------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------------

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// Lower-case hexadecimal, two digits per byte.
std::string hex_of(const std::uint8_t* bytes, std::size_t n);
bool is_utf8(std::string_view bytes);
// Sets entry[key] to the text; when it is not UTF-8, also entry[key + "_b64"] with the exact bytes.
void put_text(json& entry, const std::string& key, std::string_view bytes);
std::string dump_line(const json& j);
// A time as RFC 3339 text in UTC, to the second ("2026-01-02T03:04:05Z"); empty when it has none.
std::string utc_text(std::time_t t);

}  // namespace standin
