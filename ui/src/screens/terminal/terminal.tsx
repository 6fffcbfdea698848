// A live shell of another computer: a terminal widget joined to the daemon's terminal socket. This
// module is loaded on its own, the first time a terminal is shown, and brings the widget's style
// sheet with it.
import "@xterm/xterm/css/xterm.css";
import { RefreshCw } from "lucide-react";
import { useRef } from "react";
import type { Device } from "../../model/devices";
import { Spinner } from "../kit/controls";
import { useTerminalSession, type TerminalReport } from "./terminal-hooks";

export type { TerminalReport, TerminalStatus } from "./terminal-hooks";
// The terminal benchmark makes its widget alone with these, taken from the built page.
export { terminalOptions } from "./terminal-theme";

export interface TerminalViewProps {
  device: Device;
  onStatus: (report: TerminalReport) => void;
  /** The id of the text that says how to leave the terminal, read out with its input field. */
  hintId?: string;
}

export default function TerminalView({ device, onStatus, hintId }: TerminalViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const { status, error, again } = useTerminalSession(host, { deviceId: device.id, onStatus, hintId });
  const opening = status === "connecting" || status === "waiting";
  return (
    <div className="terminal-view" role="group" aria-label={`Terminal on ${device.name}`} data-status={status}>
      <div className="terminal-host" ref={host} data-testid="terminal-host" />
      {opening && (
        <div className="terminal-overlay" data-testid="terminal-overlay">
          <Spinner size={22} />
          <b>{status === "waiting" ? `Waiting for approval on ${device.name}` : `Connecting to ${device.name}`}</b>
          {status === "waiting" && (
            <p className="muted">
              This computer asks before opening a terminal. Approve it from Approvals or on that computer. It times out
              after 120 seconds.
            </p>
          )}
        </div>
      )}
      {status === "error" && error && (
        <div className="terminal-overlay failed" role="alert" data-testid="terminal-error">
          <b>{error.title}</b>
          <p className="muted">{error.message}</p>
          <button type="button" className="btn small primary" onClick={again} data-testid="terminal-retry">
            <RefreshCw size={14} aria-hidden /> Try again
          </button>
        </div>
      )}
      {status === "closed" && (
        <div className="terminal-ended" data-testid="terminal-ended">
          <div>
            <b>Session ended</b>
            <p className="muted">The connection to the terminal closed.</p>
          </div>
          <button type="button" className="btn small primary" onClick={again} data-testid="terminal-new-session">
            New session
          </button>
        </div>
      )}
    </div>
  );
}
