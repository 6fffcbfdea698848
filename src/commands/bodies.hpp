// The application's commands: the struct of each one's arguments, with the table of its fields in
// the order the page's errors name them, and its body. Bodies get arguments already read and
// checked; they never look at the call's JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "commands/table.hpp"
#include "core/tray.hpp"
#include "daemon/daemon.hpp"
#include "programs/helpers.hpp"
#include "stream/stream.hpp"

namespace vidovo {

// --- daemons, the terminal socket, sign-in and the account (session.cpp) -------------------

struct DaemonCallArgs {
    DaemonReq req;
    // The string keys are what the page sends and the member pointers say where each value lands,
    // so the two may be spelled differently, as "onEvent" and on_event are further down. The
    // function can be static because a member pointer needs no object.
    static auto fields() {
        // decode_daemon_req builds the whole DaemonReq, so a new member of that type is read there
        // and needs no entry of its own in this table.
        return std::tuple{arg::record("req", &DaemonCallArgs::req, "DaemonReq", decode_daemon_req)};
    }
};

struct WsOpenArgs {
    std::string ip;
    std::string path;
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("ip", &WsOpenArgs::ip), arg::field("path", &WsOpenArgs::path),
                          arg::field("onEvent", &WsOpenArgs::on_event)};
    }
};

struct WsSendArgs {
    // Numbers and flags in these structs start with a value, while strings and optionals need
    // none: a bare std::uint64_t would hold an indeterminate value until its entry in fields() had
    // been read into it.
    std::uint64_t id = 0;
    std::string kind;
    std::string data;
    static auto fields() {
        return std::tuple{arg::field("id", &WsSendArgs::id), arg::field("kind", &WsSendArgs::kind),
                          arg::field("data", &WsSendArgs::data)};
    }
};

struct WsCloseArgs {
    std::uint64_t id = 0;
    static auto fields() { return std::tuple{arg::field("id", &WsCloseArgs::id)}; }
};

struct LoginStartArgs {
    std::string email;
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("email", &LoginStartArgs::email),
                          arg::field("onEvent", &LoginStartArgs::on_event)};
    }
};

struct LoginCodeArgs {
    std::string code;
    static auto fields() { return std::tuple{arg::field("code", &LoginCodeArgs::code)}; }
};

struct AccountCallArgs {
    std::string method;
    std::string path;
    json body;  // null when the page sent none
    static auto fields() {
        return std::tuple{arg::field("method", &AccountCallArgs::method), arg::field("path", &AccountCallArgs::path),
                          arg::any("body", &AccountCallArgs::body)};
    }
};

// A body that returns Task is a coroutine, so it takes its arguments by value: they move into the
// coroutine's frame and outlive the caller's struct. By reference they could dangle after the
// first suspension. Core does stay a reference, so it must outlive the task.
Task cmd_daemon_call(Core& core, DaemonCallArgs a);
Task cmd_direct_devices(Core& core, NoArgs a);
Task cmd_tailscale_status(Core& core, NoArgs a);
Task cmd_zv_status(Core& core, NoArgs a);
Task cmd_ws_open(Core& core, WsOpenArgs a);
// A body that returns Answer is finished when it returns, so a const reference to the arguments is
// enough. It must not keep that reference, or a pointer into the struct, for work that runs later.
Answer cmd_ws_send(Core& core, const WsSendArgs& a);
Answer cmd_ws_close(Core& core, const WsCloseArgs& a);
Task cmd_login_start(Core& core, LoginStartArgs a);
Task cmd_login_code(Core& core, LoginCodeArgs a);
Task cmd_login_cancel(Core& core, NoArgs a);
Task cmd_account_call(Core& core, AccountCallArgs a);

// --- files and transfers (transfer.cpp) ------------------------------------------------------

struct FilesUploadArgs {
    // The id arrives with the call instead of being handed back by it, so the page knows it before
    // the transfer starts. cmd_transfer_cancel gets nothing but such an id.
    std::string id;
    std::string ip;
    std::string local_path;
    std::string zaduzu_path;
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("id", &FilesUploadArgs::id), arg::field("ip", &FilesUploadArgs::ip),
                          arg::field("localPath", &FilesUploadArgs::local_path),
                          arg::field("zaduzuPath", &FilesUploadArgs::zaduzu_path),
                          arg::field("onEvent", &FilesUploadArgs::on_event)};
    }
};

struct FilesDownloadArgs {
    std::string id;
    std::string ip;
    std::string zaduzu_path;
    std::string local_dir;
    std::string name;
    shell::ChannelPtr on_event;
    static auto fields() {
        return std::tuple{arg::field("id", &FilesDownloadArgs::id),
                          arg::field("ip", &FilesDownloadArgs::ip),
                          arg::field("zaduzuPath", &FilesDownloadArgs::zaduzu_path),
                          arg::field("localDir", &FilesDownloadArgs::local_dir),
                          arg::field("name", &FilesDownloadArgs::name),
                          arg::field("onEvent", &FilesDownloadArgs::on_event)};
    }
};

struct TransferCancelArgs {
    std::string id;
    static auto fields() { return std::tuple{arg::field("id", &TransferCancelArgs::id)}; }
};

struct CaptureDownloadArgs {
    std::string ip;
    std::string device;
    std::string id;
    std::string dest;
    std::string then;
    static auto fields() {
        return std::tuple{arg::field("ip", &CaptureDownloadArgs::ip),
                          arg::field("device", &CaptureDownloadArgs::device),
                          arg::field("id", &CaptureDownloadArgs::id), arg::field("dest", &CaptureDownloadArgs::dest),
                          arg::field("then", &CaptureDownloadArgs::then)};
    }
};

struct LocalListArgs {
    std::string path;
    static auto fields() { return std::tuple{arg::field("path", &LocalListArgs::path)}; }
};

Task cmd_files_upload(Core& core, FilesUploadArgs a);
Task cmd_files_download(Core& core, FilesDownloadArgs a);
Answer cmd_transfer_cancel(Core& core, const TransferCancelArgs& a);
Task cmd_capture_download(Core& core, CaptureDownloadArgs a);
Task cmd_local_list(Core& core, LocalListArgs a);

// --- this computer and the desktop (desktop.cpp) ---------------------------------------------

struct TrayUpdateArgs {
    std::shared_ptr<TrayMenu> items;  // the status-bar item, once it was built
    std::uint32_t online = 0;
    std::uint32_t total = 0;
    std::uint32_t approvals = 0;
    // Handed on to tray_texts as an optional, so a missing value and an empty string reach it as
    // two different inputs.
    std::optional<std::string> streaming;
    // The page does not send `items`: arg::state takes it from Core::tray_menu, so the body finds
    // it beside the page's values. The struct holds its own share of the menu, which therefore
    // lives until the body has returned, whatever happens to other owners.
    static auto fields() {
        return std::tuple{arg::state("items", &TrayUpdateArgs::items, &Core::tray_menu),
                          arg::field("online", &TrayUpdateArgs::online), arg::field("total", &TrayUpdateArgs::total),
                          arg::field("approvals", &TrayUpdateArgs::approvals),
                          arg::field("streaming", &TrayUpdateArgs::streaming)};
    }
};

struct NotifyLinuxArgs {
    std::string title;
    std::string body;
    static auto fields() {
        return std::tuple{arg::field("title", &NotifyLinuxArgs::title), arg::field("body", &NotifyLinuxArgs::body)};
    }
};

struct StreamSetClientArgs {
    std::string path;
    static auto fields() { return std::tuple{arg::field("path", &StreamSetClientArgs::path)}; }
};

Answer cmd_tray_update(Core& core, const TrayUpdateArgs& a);
Answer cmd_local_home(Core& core, const NoArgs& a);
// A Task, unlike cmd_local_home, because it has to wait for the desktop and hands that wait to the
// blocking pool. As an Answer it would hold up the main thread for as long.
Task cmd_local_hostname(Core& core, NoArgs a);
// Its arguments have to stay a by-value parameter: the body's blocking lambda reads title and body
// by reference out of the coroutine's frame, which stays alive while the co_await waits for the
// pool.
Task cmd_notify_linux(Core& core, NotifyLinuxArgs a);
Task cmd_platform_info(Core& core, NoArgs a);
Answer cmd_stream_set_client(Core& core, const StreamSetClientArgs& a);
Answer cmd_stream_env(Core& core, const NoArgs& a);

// --- pairing with stream hosts (pairing.cpp) -------------------------------------------------

// stream_is_paired and stream_pair_status.
struct StreamHostArgs {
    std::string ip;
    std::optional<std::string> connect_id;
    static auto fields() {
        return std::tuple{arg::field("ip", &StreamHostArgs::ip), arg::field("connectId", &StreamHostArgs::connect_id)};
    }
};

// A flag the page may leave out: absent or null is false; another JSON type is an argument error.
template <class S>
constexpr auto optional_flag(std::string_view name, bool S::*member) {
    // The reader gets the field's name as a parameter instead of capturing it. Without captures
    // the lambda is a literal type, which lets optional_flag stay constexpr.
    auto read = [](const ArgSource& src, std::string_view n) -> Result<bool> {
        // A failure to fetch the argument is passed on as it is; only a fetched value goes through
        // the type checks below.
        auto value = src.args.optional_json(n);
        if (!value) return value.error();
        // Has to come before the boolean test: null is not a boolean, so a flag that was left out
        // would otherwise be refused as a wrong type. With this order a missing "force" and
        // "force": null both give false.
        if (value->is_null()) return false;
        if (!value->is_boolean())
            return arg_error(src.args.invoke().command, n, shell::invalid_type(*value, "a boolean"));
        // Only true and false get this far, so get<bool> cannot meet another type. For example,
        // "force": true gives true, while "force": 1 and "force": "true" have already been
        // answered with an argument error.
        return value->get<bool>();
    };
    // The lambda's type is part of the Field's type, which is why the function returns auto.
    // `name` is kept as a view, so pass a string literal or other text that outlives the field.
    return Field<S, bool, decltype(read)>{name, member, read};
}

struct StreamPairArgs {
    std::string device;
    std::string ip;
    // Read through optional_flag, so a page that leaves it out gets an ordinary pairing request
    // with force false, not an error.
    bool force = false;
    std::optional<std::string> connect_id;
    static auto fields() {
        return std::tuple{arg::field("device", &StreamPairArgs::device), arg::field("ip", &StreamPairArgs::ip),
                          optional_flag("force", &StreamPairArgs::force),
                          arg::field("connectId", &StreamPairArgs::connect_id)};
    }
};

struct StreamUnpairArgs {
    std::string device;
    std::string ip;
    std::optional<std::string> connect_id;
    static auto fields() {
        return std::tuple{arg::field("device", &StreamUnpairArgs::device), arg::field("ip", &StreamUnpairArgs::ip),
                          arg::field("connectId", &StreamUnpairArgs::connect_id)};
    }
};

struct StreamPairCancelArgs {
    // The device is the only thing that identifies what to cancel. StreamPairArgs carries a device
    // next to its address, so the page can repeat the same text here without knowing the ip.
    std::string device;
    static auto fields() { return std::tuple{arg::field("device", &StreamPairCancelArgs::device)}; }
};

Task cmd_stream_is_paired(Core& core, StreamHostArgs a);
Task cmd_stream_pair_status(Core& core, StreamHostArgs a);
Task cmd_stream_pair(Core& core, StreamPairArgs a);
Task cmd_stream_unpair(Core& core, StreamUnpairArgs a);
Answer cmd_stream_pair_cancel(Core& core, const StreamPairCancelArgs& a);

// --- voice and clipboard helper sessions, waking a computer (helpers.cpp) -------------------

struct HelperStartArgs {
    HelperSpec spec;
    static auto fields() {
        // As with DaemonCallArgs, one entry covers the whole record: decode_helper_spec reads its
        // parts, and the body receives a finished HelperSpec.
        return std::tuple{arg::record("spec", &HelperStartArgs::spec, "HelperSpec", decode_helper_spec)};
    }
};

struct HelperStopArgs {
    std::uint64_t id = 0;
    static auto fields() { return std::tuple{arg::field("id", &HelperStopArgs::id)}; }
};

struct WolSendArgs {
    std::string mac;
    std::optional<std::string> broadcast;
    static auto fields() {
        return std::tuple{arg::field("mac", &WolSendArgs::mac), arg::field("broadcast", &WolSendArgs::broadcast)};
    }
};

Task cmd_helper_start(Core& core, HelperStartArgs a);
Answer cmd_helper_stop(Core& core, const HelperStopArgs& a);
Task cmd_wol_send(Core& core, WolSendArgs a);

// --- streams (stream.cpp) ----------------------------------------------------------------------

struct StreamStartArgs : StreamRequest {
    // The data members come from StreamRequest; this struct adds only the table. A StreamStartArgs
    // can therefore be passed wherever a StreamRequest is expected, and a new member of the
    // request needs an entry here before the page can set it.
    static auto fields() {
        using S = StreamStartArgs;
        using Text = std::string;
        using Maybe = std::optional<std::string>;
        // The template arguments must be spelled out. &S::ip names an inherited member, so its
        // type is a pointer to a member of StreamRequest, and deduction would make this a field of
        // the base. With S given, the pointer converts to one of StreamStartArgs. Maybe marks the
        // three that may be missing.
        return std::tuple{arg::field<S, Text>("ip", &S::ip),
                          arg::field<S, Text>("preset", &S::preset),
                          arg::field<S, Text>("device", &S::device),
                          arg::field<S, Maybe>("name", &S::name),
                          arg::field<S, Maybe>("display", &S::display),
                          arg::field<S, Maybe>("connectId", &S::connect_id)};
    }
};

struct StreamStopArgs {
    std::uint32_t pid = 0;
    static auto fields() { return std::tuple{arg::field("pid", &StreamStopArgs::pid)}; }
};

struct StreamCommandArgs {
    std::uint32_t pid = 0;
    // Stays JSON, so the table hands it on whole and names none of its parts in fields().
    json command;
    static auto fields() {
        return std::tuple{arg::field("pid", &StreamCommandArgs::pid),
                          arg::value("command", &StreamCommandArgs::command)};
    }
};

Task cmd_stream_start(Core& core, StreamStartArgs a);
Answer cmd_stream_stop(Core& core, const StreamStopArgs& a);
Answer cmd_stream_command(Core& core, const StreamCommandArgs& a);

// --- approval decisions (decide.cpp) ----------------------------------------------------------

struct ApproverDecideArgs {
    std::string ip;
    std::string id;
    std::string decision;
    // Read with arg::field and not with optional_flag, so the rule that a missing or null flag
    // counts as false is not applied here. The same holds for is_signed.
    bool remember = false;
    // The page's key is "signed", which is a C++ keyword and cannot name a member, hence the
    // different spelling.
    bool is_signed = false;
    static auto fields() {
        return std::tuple{arg::field("ip", &ApproverDecideArgs::ip), arg::field("id", &ApproverDecideArgs::id),
                          arg::field("decision", &ApproverDecideArgs::decision),
                          arg::field("remember", &ApproverDecideArgs::remember),
                          arg::field("signed", &ApproverDecideArgs::is_signed)};
    }
};

Task cmd_approver_decide(Core& core, ApproverDecideArgs a);

// --- local setup, the background helper and the login item (setup.cpp) -----------------------

struct LoginItemSetEnabledArgs {
    bool on = false;
    static auto fields() { return std::tuple{arg::field("on", &LoginItemSetEnabledArgs::on)}; }
};

Task cmd_setup_install(Core& core, NoArgs a);
Task cmd_setup_status(Core& core, NoArgs a);
Answer cmd_login_item_status(Core& core, const NoArgs& a);
Answer cmd_login_item_set_enabled(Core& core, const LoginItemSetEnabledArgs& a);
Answer cmd_login_items_open(Core& core, const NoArgs& a);

// --- the approver key, its registration and the keychain check: arguments (approver.cpp) ----

struct ZvApproverAddArgs {
    std::string pubkey;
    std::string label;
    // cmd_zv_approver_add moves both strings straight into register_approver, so a rule about
    // their form belongs there and not in the body.
    static auto fields() {
        return std::tuple{arg::field("pubkey", &ZvApproverAddArgs::pubkey),
                          arg::field("label", &ZvApproverAddArgs::label)};
    }
};

// --- joining a home network, stream host setup, permissions, the code application and install
// lines (computer.cpp) ---------------------------------------------------------------------------

struct AccountJoinArgs {
    std::string code;
    std::optional<std::string> name;
    static auto fields() {
        return std::tuple{arg::field("code", &AccountJoinArgs::code), arg::field("name", &AccountJoinArgs::name)};
    }
};

struct OpenPrivacyPaneArgs {
    std::string pane;
    static auto fields() { return std::tuple{arg::field("pane", &OpenPrivacyPaneArgs::pane)}; }
};

struct ZvcodeOpenArgs {
    // When missing, cmd_zvcode_open passes an empty string on, so to the code that opens the
    // application a missing path and an empty one are the same.
    std::optional<std::string> path;
    static auto fields() { return std::tuple{arg::field("path", &ZvcodeOpenArgs::path)}; }
};

struct SetupAddComputerLineArgs {
    std::string os;
    // Passed on as an optional, so setup_add_computer_line can tell a missing code from an empty
    // one, unlike the path of ZvcodeOpenArgs.
    std::optional<std::string> join_code;
    static auto fields() {
        return std::tuple{arg::field("os", &SetupAddComputerLineArgs::os),
                          arg::field("joinCode", &SetupAddComputerLineArgs::join_code)};
    }
};

Task cmd_account_join(Core& core, AccountJoinArgs a);
Task cmd_stream_setup_status(Core& core, NoArgs a);
Task cmd_stream_setup_enable(Core& core, NoArgs a);
Answer cmd_microphone_status(Core& core, const NoArgs& a);
Answer cmd_microphone_request(Core& core, const NoArgs& a);
Task cmd_local_network_request(Core& core, NoArgs a);
Answer cmd_open_privacy_pane(Core& core, const OpenPrivacyPaneArgs& a);
Answer cmd_zvcode_installed(Core& core, const NoArgs& a);
Answer cmd_zvcode_open(Core& core, const ZvcodeOpenArgs& a);
Answer cmd_setup_add_computer_line(Core& core, const SetupAddComputerLineArgs& a);

// --- the approver key, approver registration and the keychain check (approver.cpp) ----------

Task cmd_approver_info(Core& core, NoArgs a);
// Answers with the new identity in the same form as cmd_approver_info, since both go through
// identity_answer. Declining the dialog is an error with the code "cancelled", and the key is then
// left alone.
Task cmd_approver_reset(Core& core, NoArgs a);
// Answers false, not an error, when the check throws a std::exception, so the page cannot tell a
// check that failed from a keychain that is unusable.
Task cmd_keychain_status(Core& core, NoArgs a);
Task cmd_zv_approver_add(Core& core, ZvApproverAddArgs a);

}  // namespace vidovo
