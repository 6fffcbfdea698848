// Every native command the page uses: its name, what it takes and what it answers. This module is
// the only caller of the bridge's invoke, so a command's name and shape are written down once and
// the compiler holds every caller to them. Answers are decoded JSON from the native side: the
// types say what it promises, and the model still checks the shape of anything it reads.
import { invoke, type Channel, type InvokeArgs } from "./core";

/** One HTTP request to a computer's daemon, relayed by the native side. */
export interface DaemonRequest {
  ip: string;
  method: string;
  path: string;
  body?: unknown;
  raw?: string;
  timeout_s?: number;
  binary?: boolean;
}

export interface DaemonResp {
  status: number;
  headers: Record<string, string>;
  json: unknown;
  text: string | null;
  b64: string | null;
  ms: number;
}

/** The connect service's answer to account_call. */
export interface AccountAnswer {
  status?: unknown;
  json?: unknown;
}

/** A progress message of a file copy: "hashing", "progress", "done", "error" or "cancelled". */
export type TransferMessage = { type: string; [member: string]: unknown };

/**
 * What a daemon's web socket reports on its channel; "close" is always the last. Binary output comes
 * as text the native side decoded from UTF-8, with the count of the daemon's bytes it carries.
 */
export type WsEvent =
  | { kind: "open" }
  | { kind: "binary"; data: string; bytes: number }
  | { kind: "text"; data: string; bytes: number }
  | { kind: "close"; reason: string };

export type NotificationPermission = "granted" | "denied" | "default";
export type WindowTheme = "light" | "dark";

export interface TrayCounts {
  online: number;
  total: number;
  approvals: number;
  /** What the menu says while someone streams this computer; null when nobody does. */
  streaming: string | null;
}

export interface StreamStart {
  ip: string;
  preset: string;
  device: string;
  name?: string;
  /** A screen's stream id; null asks the host for its default screen. */
  display?: string | null;
  connectId?: string | null;
}

/** What the viewer reports about this computer's pairing with one stream host. */
export interface PairStatus {
  identity: boolean;
  name: string | null;
  fingerprint: string | null;
  reachable: boolean;
  paired: boolean;
  detail: string | null;
}

/** The answer of a pairing or unpairing that ran to its end, whether it worked or not. */
export interface PairResult {
  ok: boolean;
  error: string | null;
  message: string | null;
  already_paired: boolean | null;
  removed?: boolean | null;
  name?: string | null;
}

/** A command for a running viewer; the native side checks and rebuilds it before queueing it. */
export type StreamCommand =
  | { cmd: "set_quality"; width: number; height: number; fps: number; bitrate_kbps: number }
  | { cmd: "set_fullscreen"; fullscreen: boolean }
  | { cmd: "set_display"; display: string }
  | { cmd: "set_displays"; displays: unknown[] };

export interface HelperSpec {
  kind: "voice" | "clip";
  device: string;
  mode?: "mic" | "speaker" | "duplex";
  no_images?: boolean;
  connect_id?: string;
}

export type MicrophoneStatus = "granted" | "denied" | "unknown";

type NoArgs = Record<string, never>;
type Command<A, R> = { args: A; answer: R };

export interface NativeCommands {
  // The daemons of the user's computers.
  daemon_call: Command<{ req: DaemonRequest }, DaemonResp>;
  approver_decide: Command<
    { ip: string; id: string; decision: "approve" | "deny"; remember: boolean; signed: boolean },
    DaemonResp
  >;
  approver_info: Command<NoArgs, { pubkey?: unknown; fingerprint?: unknown }>;
  approver_reset: Command<NoArgs, { pubkey?: unknown; fingerprint?: unknown }>;
  zv_status: Command<NoArgs, { found?: unknown }>;
  zv_approver_add: Command<{ pubkey: string; label: string }, { ok?: unknown; code?: unknown; output?: unknown }>;
  direct_devices: Command<NoArgs, unknown>;
  tailscale_status: Command<NoArgs, unknown>;
  account_call: Command<{ method: string; path: string; body: unknown }, AccountAnswer>;
  account_join: Command<{ code: string; name: string | null }, unknown>;
  // Files and copies between this computer and another.
  local_list: Command<{ path: string }, unknown>;
  local_home: Command<NoArgs, string>;
  local_hostname: Command<NoArgs, string>;
  files_upload: Command<
    { id: string; ip: string; localPath: string; zaduzuPath: string; onEvent: Channel<TransferMessage> },
    unknown
  >;
  files_download: Command<
    { id: string; ip: string; zaduzuPath: string; localDir: string; name: string; onEvent: Channel<TransferMessage> },
    unknown
  >;
  transfer_cancel: Command<{ id: string }, unknown>;
  capture_download: Command<{ ip: string; device: string; id: string; dest: string; then: string }, unknown>;
  // A daemon's web socket (the terminal).
  ws_open: Command<{ ip: string; path: string; onEvent: Channel<WsEvent> }, number>;
  ws_send: Command<{ id: number; kind: "binary" | "text"; data: string }, unknown>;
  ws_ack: Command<{ id: number; bytes: number }, unknown>;
  ws_close: Command<{ id: number }, unknown>;
  // Streaming.
  stream_env: Command<NoArgs, { installed?: unknown; path?: unknown }>;
  stream_start: Command<StreamStart, unknown>;
  stream_stop: Command<{ pid: number }, unknown>;
  stream_command: Command<{ pid: number; command: StreamCommand }, unknown>;
  stream_pair_status: Command<{ ip: string; connectId?: string | null }, Partial<PairStatus>>;
  stream_pair: Command<{ device: string; ip: string; force?: boolean; connectId?: string | null }, Partial<PairResult>>;
  stream_unpair: Command<{ device: string; ip?: string; connectId?: string | null }, Partial<PairResult>>;
  stream_pair_cancel: Command<{ device: string }, unknown>;
  helper_start: Command<{ spec: HelperSpec }, unknown>;
  helper_stop: Command<{ id: number }, unknown>;
  stream_setup_status: Command<NoArgs, unknown>;
  stream_setup_enable: Command<NoArgs, unknown>;
  // Signing in.
  login_start: Command<{ email: string; onEvent: Channel<unknown> }, unknown>;
  login_code: Command<{ code: string }, unknown>;
  login_cancel: Command<NoArgs, unknown>;
  // The desktop around the window.
  wol_send: Command<{ mac: string; broadcast?: string }, unknown>;
  login_item_status: Command<NoArgs, unknown>;
  login_item_set_enabled: Command<{ on: boolean }, unknown>;
  microphone_status: Command<NoArgs, unknown>;
  microphone_request: Command<NoArgs, unknown>;
  open_privacy_pane: Command<{ pane: string }, unknown>;
  local_network_request: Command<NoArgs, unknown>;
  platform_info: Command<NoArgs, { cursor_blink?: unknown }>;
  carets_still: Command<{ still: boolean }, unknown>;
  zvcode_installed: Command<NoArgs, unknown>;
  zvcode_open: Command<{ path: string | null }, unknown>;
  notify_linux: Command<{ title: string; body: string }, unknown>;
  tray_update: Command<TrayCounts, unknown>;
  // The shell's own commands.
  "plugin:app|version": Command<NoArgs, string>;
  "plugin:window|start_dragging": Command<NoArgs, unknown>;
  "plugin:window|set_theme": Command<{ value: WindowTheme | null }, unknown>;
  "plugin:event|listen": Command<{ event: string; handler: number }, unknown>;
  "plugin:event|unlisten": Command<{ event: string; eventId: number }, unknown>;
  "plugin:notification|is_permission_granted": Command<NoArgs, boolean>;
  "plugin:notification|request_permission": Command<NoArgs, NotificationPermission>;
  "plugin:notification|notify": Command<{ options: { title: string; body?: string } }, unknown>;
  "plugin:opener|open_url": Command<{ url: string }, unknown>;
}

export type CommandName = keyof NativeCommands;
export type CommandArgs<K extends CommandName> = NativeCommands[K]["args"];
export type CommandAnswer<K extends CommandName> = NativeCommands[K]["answer"];

/**
 * Calls the native command `name`. Resolves with its answer or rejects with exactly its error text,
 * as invoke does; a command without arguments sends an empty object.
 */
export function command<K extends CommandName>(
  name: K,
  ...args: CommandArgs<K> extends NoArgs ? [] : [CommandArgs<K>]
): Promise<CommandAnswer<K>> {
  return invoke<CommandAnswer<K>>(name, (args[0] ?? {}) as InvokeArgs);
}
