// The one front-end object through which screens reach the daemons of the user's computers and the
// native commands around them, and the one import surface of the model's operations. Each
// operation resolves a device id to its record, calls daemon_call or a native command, and turns
// every failure into an ApiError; the modules beside this one hold them by concern.
import { listDevices } from "./devices";
import { decideApproval, listApprovals, listApprovers } from "./approvals";
import { captureCreate, captureSave, clipboardGet, clipboardPut, screenshot } from "./captures";
import { pingMs, voiceInfo, wake } from "./daemon";
import { listFiles, localHome, localName, transfer } from "./files";
import {
  displays,
  hostStreaming,
  resetHosting,
  stopStream,
  streamClients,
  streamRemoveClient,
  streamSetupEnable,
  streamSetupStatus,
  streamStatus,
} from "./streams";
import { openTerminal } from "./terminal";

export * from "./approvals";
export * from "./captures";
export * from "./daemon";
export * from "./files";
export * from "./streams";
export * from "./terminal";

/** @internal For tests. */
export function resetFacade(): void {
  resetHosting();
}

/** The daemon facade: every operation the screens may ask of the computers. */
export const daemonFacade = {
  listDevices,
  screenshot,
  clipboardGet,
  clipboardPut,
  localHome,
  localName,
  listFiles,
  transfer,
  openTerminal,
  pingMs,
  voiceInfo,
  listApprovals,
  decideApproval,
  listApprovers,
  wake,
  captureCreate,
  captureSave,
  streamStatus,
  hostStreaming,
  stopStream,
  streamSetupStatus,
  streamSetupEnable,
  displays,
  streamClients,
  streamRemoveClient,
};

export type DaemonFacade = typeof daemonFacade;
