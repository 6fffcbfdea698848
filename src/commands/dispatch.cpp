// The table of the application's commands. Synchronous commands run on the main thread and settle
// their call before the dispatcher returns; asynchronous ones become tasks of the runtime.
#include "commands/dispatch.hpp"

#include "commands/bodies.hpp"
#include "commands/table.hpp"

namespace vidovo {
namespace {

// The table is a function-local static: it is built on the first call, the language guards that
// first call against concurrent ones, and no other file's static initialisation can find it half
// made. Later calls return the same object.
const CommandTable& command_table() {
    // Each row ties the page's name for a command to its argument struct and its body. The kind of
    // row follows the body's return type: async_command for Task, sync_command for Answer.
    // Changing a body from one to the other means changing its row too. A new command needs its
    // struct (or NoArgs) and its declaration in bodies.hpp, then a row here; without the row the
    // page cannot reach it by name.
    static const CommandTable table({
        async_command<DaemonCallArgs>("daemon_call", cmd_daemon_call),
        async_command<NoArgs>("direct_devices", cmd_direct_devices),
        async_command<NoArgs>("tailscale_status", cmd_tailscale_status),
        async_command<WsOpenArgs>("ws_open", cmd_ws_open),
        sync_command<WsSendArgs>("ws_send", cmd_ws_send),
        sync_command<WsCloseArgs>("ws_close", cmd_ws_close),
        sync_command<TrayUpdateArgs>("tray_update", cmd_tray_update),
        sync_command<NoArgs>("local_home", cmd_local_home),
        async_command<NoArgs>("local_hostname", cmd_local_hostname),
        async_command<NotifyLinuxArgs>("notify_linux", cmd_notify_linux),
        sync_command<TransferCancelArgs>("transfer_cancel", cmd_transfer_cancel),
        sync_command<StreamSetClientArgs>("stream_set_client", cmd_stream_set_client),
        sync_command<NoArgs>("stream_env", cmd_stream_env),
        async_command<NoArgs>("approver_info", cmd_approver_info),
        async_command<StreamStartArgs>("stream_start", cmd_stream_start),
        sync_command<StreamStopArgs>("stream_stop", cmd_stream_stop),
        sync_command<StreamCommandArgs>("stream_command", cmd_stream_command),
        async_command<StreamHostArgs>("stream_is_paired", cmd_stream_is_paired),
        async_command<StreamHostArgs>("stream_pair_status", cmd_stream_pair_status),
        async_command<StreamPairArgs>("stream_pair", cmd_stream_pair),
        async_command<StreamUnpairArgs>("stream_unpair", cmd_stream_unpair),
        sync_command<StreamPairCancelArgs>("stream_pair_cancel", cmd_stream_pair_cancel),
        async_command<HelperStartArgs>("helper_start", cmd_helper_start),
        sync_command<HelperStopArgs>("helper_stop", cmd_helper_stop),
        async_command<WolSendArgs>("wol_send", cmd_wol_send),
        async_command<FilesUploadArgs>("files_upload", cmd_files_upload),
        async_command<FilesDownloadArgs>("files_download", cmd_files_download),
        async_command<CaptureDownloadArgs>("capture_download", cmd_capture_download),
        async_command<LocalListArgs>("local_list", cmd_local_list),
        async_command<NoArgs>("setup_install", cmd_setup_install),
        async_command<NoArgs>("setup_status", cmd_setup_status),
        async_command<NoArgs>("stream_setup_status", cmd_stream_setup_status),
        async_command<NoArgs>("stream_setup_enable", cmd_stream_setup_enable),
        async_command<NoArgs>("local_network_request", cmd_local_network_request),
        async_command<NoArgs>("keychain_status", cmd_keychain_status),
        async_command<NoArgs>("zv_status", cmd_zv_status),
        async_command<LoginStartArgs>("login_start", cmd_login_start),
        async_command<LoginCodeArgs>("login_code", cmd_login_code),
        async_command<NoArgs>("login_cancel", cmd_login_cancel),
        async_command<AccountJoinArgs>("account_join", cmd_account_join),
        async_command<AccountCallArgs>("account_call", cmd_account_call),
        async_command<ZvApproverAddArgs>("zv_approver_add", cmd_zv_approver_add),
        async_command<ApproverDecideArgs>("approver_decide", cmd_approver_decide),
        async_command<NoArgs>("approver_reset", cmd_approver_reset),
        sync_command<NoArgs>("login_item_status", cmd_login_item_status),
        sync_command<LoginItemSetEnabledArgs>("login_item_set_enabled", cmd_login_item_set_enabled),
        sync_command<NoArgs>("login_items_open", cmd_login_items_open),
        sync_command<NoArgs>("microphone_status", cmd_microphone_status),
        sync_command<NoArgs>("microphone_request", cmd_microphone_request),
        sync_command<OpenPrivacyPaneArgs>("open_privacy_pane", cmd_open_privacy_pane),
        async_command<NoArgs>("platform_info", cmd_platform_info),
        sync_command<NoArgs>("zvcode_installed", cmd_zvcode_installed),
        sync_command<ZvcodeOpenArgs>("zvcode_open", cmd_zvcode_open),
        sync_command<SetupAddComputerLineArgs>("setup_add_computer_line", cmd_setup_add_computer_line),
    });
    // A reference may be returned because the static lives until the program exits.
    return table;
}

}  // namespace

// The views may be kept after the call, since the table they come from is never rebuilt.
std::vector<std::string_view> command_names() { return command_table().names(); }

// Gives false both for a synchronous command and for a name that is not in the table, so false
// alone does not show that a command exists. "ws_open" gives true, "ws_send" gives false, and so
// does a misspelled "ws_opne".
bool command_is_async(std::string_view name) {
    const Command* c = command_table().find(name);
    // The pointer is tested first, so an unknown name stops here and `async` is not read through
    // null.
    return c && c->async;
}

// The one way from a call into the bodies above. Finding the command, reading its arguments and
// running it are left to the table, and its bool is returned unchanged.
bool invoke_handler(Core& core, const shell::Invoke& invoke) { return command_table().dispatch(core, invoke); }

}  // namespace vidovo
