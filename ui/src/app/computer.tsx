// The page of one computer: how it is connected, what it is, what can be done with it, and its tabs.
import { computerPage } from "../screens/kit/routes";
import { ArrowLeft, Camera, Clipboard, Folder, SquareTerminal, TriangleAlert } from "lucide-react";
import { lazy, Suspense, useEffect, useId, useState } from "react";
import { Link, useNavigate, useParams } from "react-router-dom";
import { useApp } from "../screens/kit/toasts-and-dialog";
import { asArray } from "../base/coerce";
import { CONNECTION_TEXTS } from "../copy/computers";
import { errorView } from "../model/errors";
import {
  computerAvailability,
  machineKind,
  osLabel,
  timeAgo,
  type Availability,
  type Device,
  type DisplayInfo,
} from "../model/devices";
import { useDevices } from "../model/store";
import { GatedButton, Spinner, Tip } from "../screens/kit/controls";
import { CrossedNetwork, MachineGlyph, PageHeader, ProblemPanel } from "../screens/kit/page";
import { FilesView } from "../screens/files/files";
import { PairingPanel } from "../screens/pairing/pairing";
import { StreamControls } from "../screens/stream-controls/stream-controls";
import type { TerminalReport, TerminalStatus, TerminalViewProps } from "../screens/terminal/terminal";

export function connectionText(record: Device): string {
  if (record.route === "direct" && !record.isThisMachine)
    return record.connection === "direct"
      ? "Connected on your home network. Streaming and files run at full speed."
      : "Online through ZV. Streaming needs a home-network path, which ZV finds when this computer answers.";
  return CONNECTION_TEXTS[record.connection] ?? CONNECTION_TEXTS.unknown;
}

export function displayLines(displays: unknown): string[] {
  const list = asArray(displays).filter((d): d is DisplayInfo => typeof d === "object" && d !== null);
  return list.map((d) => {
    const name = String(d.name ?? "Display").replace(/^\\\\\.\\/, "");
    const hz = typeof d.refresh_hz === "number" && d.refresh_hz > 0 ? ` · ${Math.round(d.refresh_hz)} Hz` : "";
    const main = d.primary === true && list.length >= 2 ? " (main)" : "";
    return `${name} ${d.w ?? 0}×${d.h ?? 0}${hz}${main}`;
  });
}

export function CannotDoPanel({ record, why }: { record: Device; why: string }) {
  return (
    <div className="panel alert">
      <CrossedNetwork />
      <div>
        <b>{record.name} cannot do this right now</b>
        <p className="muted">{why}</p>
      </div>
    </div>
  );
}

// The terminal widget and its style sheet are large and only needed here: fetched when first shown.
// Should the fetch fail, the tab says so instead of taking the whole page down with it.
const TerminalView = lazy(() =>
  import("../screens/terminal/terminal").catch((failure: unknown) => ({
    default: function TerminalMissing({ onStatus }: TerminalViewProps) {
      useEffect(() => onStatus({ status: "error", detail: errorView(failure).message }), [onStatus]);
      return <ProblemPanel error={failure} />;
    },
  })),
);

const TERMINAL_CHIPS: Record<TerminalStatus, { text: string; tint?: string }> = {
  connecting: { text: "Connecting" },
  waiting: { text: "Waiting for approval" },
  live: { text: "Connected", tint: "ok" },
  closed: { text: "Ended" },
  error: { text: "Failed", tint: "danger" },
};

function FilesTab({ record, view }: { record: Device; view: Availability }) {
  if (view.files === null) return <FilesView record={record} />;
  if (record.connection === "relay" && record.daemon === "ok")
    return (
      <div className="panel alert">
        <TriangleAlert size={18} aria-hidden />
        <div>
          <b>Files need a direct connection</b>
          <p className="muted">
            Files only move directly or through a relay you own, never through our servers. When a direct connection is
            up, this turns on by itself.
          </p>
        </div>
      </div>
    );
  return <CannotDoPanel record={record} why={view.files} />;
}

function TerminalTab({ record, view }: { record: Device; view: Availability }) {
  const [report, setReport] = useState<TerminalReport>({ status: "connecting" });
  const hintId = useId();
  if (view.clipboard !== null) return <CannotDoPanel record={record} why={view.clipboard} />;
  const chip = TERMINAL_CHIPS[report.status];
  return (
    <div className="panel terminal-panel">
      <div className="bar">
        <span className={chip.tint ? `chip ${chip.tint}` : "chip"} data-testid="terminal-status">
          {chip.text}
        </span>
        {/* The shell takes Tab and Escape; this is the keyboard's way out. */}
        <span className="faint" id={hintId}>
          A real shell on {record.name}. It resizes with the window. Ctrl+Tab and Ctrl+Shift+Tab leave the terminal.
        </span>
      </div>
      <Suspense
        fallback={
          <div className="terminal-view terminal-loading">
            <Spinner size={22} />
          </div>
        }
      >
        <TerminalView device={record} onStatus={setReport} hintId={hintId} />
      </Suspense>
    </div>
  );
}

export function Overview({ record, view }: { record: Device; view: Availability }) {
  const navigate = useNavigate();
  const { openDialog } = useApp();
  const page = computerPage(record.id);
  const info = record.info;
  const seen = timeAgo(record.lastSeen);
  const lead = view.online ? (
    view.state === "problem" && view.note ? (
      view.note.text
    ) : (
      connectionText(record)
    )
  ) : (
    <>
      <span className="muted">Offline. </span>
      {seen ? `Last seen ${seen}. ` : ""}Turn it on, or wake it from the Computers page, and ZV reconnects on its own.
    </>
  );
  const screens = displayLines(info?.displays);
  const full = view.online && record.daemon === "ok" && !record.isThisMachine;
  const gate = view.clipboard;
  return (
    <div className="overview">
      <section className="panel" aria-labelledby="connection-head">
        <h2 id="connection-head">Connection</h2>
        <p className="lead">{lead}</p>
        <dl className="facts">
          <dt>System</dt>
          <dd>
            {osLabel(record)}
            {typeof info?.arch === "string" && <span className="faint"> ({info.arch})</span>}
          </dd>
          {screens.length > 0 && (
            <>
              <dt>{screens.length === 1 ? "Screen" : "Screens"}</dt>
              <dd>
                {screens.map((line) => (
                  <div key={line}>{line}</div>
                ))}
              </dd>
            </>
          )}
          {info?.awake && (
            <>
              <dt>Stays awake</dt>
              <dd>
                {info.awake.enabled ? "Yes, so you can always reach it" : "No, it can fall asleep and go offline"}
              </dd>
            </>
          )}
          <dt>Wake from here</dt>
          <dd>
            {record.macs.length > 0
              ? "Ready. ZV knows how to wake it."
              : "Not yet. ZV learns this while the computer is online."}
          </dd>
        </dl>
        <div className="row gates">
          <GatedButton reason={view.files} className="btn small" onClick={() => navigate(`${page}/files`)}>
            <Folder size={15} aria-hidden /> Files
          </GatedButton>
          <GatedButton
            reason={gate}
            className="btn small"
            onClick={() => openDialog({ kind: "clipboard", device: record.id })}
          >
            <Clipboard size={15} aria-hidden /> Clipboard
          </GatedButton>
          <GatedButton
            reason={gate}
            className="btn small"
            onClick={() => openDialog({ kind: "screenshot", device: record.id })}
          >
            <Camera size={15} aria-hidden /> Screenshot
          </GatedButton>
          <GatedButton reason={gate} className="btn small" onClick={() => navigate(`${page}/terminal`)}>
            <SquareTerminal size={15} aria-hidden /> Terminal
          </GatedButton>
        </div>
      </section>
      {full ? (
        <StreamControls device={record} variant="inline" />
      ) : (
        <section className="panel" aria-labelledby="stream-head">
          <h2 id="stream-head">Stream</h2>
          <p className="muted">{view.stream.reason ?? "Streaming is not available here."}</p>
        </section>
      )}
      {full && <PairingPanel device={record} />}
    </div>
  );
}

export function ComputerPage() {
  const { id = "", tab } = useParams();
  const { devices } = useDevices();
  if (!devices) return <PageHeader title="Loading…" />;
  const record = devices.find((d) => d.id === id);
  if (!record)
    return (
      <div className="page">
        <PageHeader title="Computer not found" />
        <div className="panel">
          <CrossedNetwork />
          <p>No computer named “{id}”.</p>
          <Link className="btn" to="/">
            Back to Computers
          </Link>
        </div>
      </div>
    );
  const view = computerAvailability(record);
  const tabTitle = tab === "terminal" ? "Terminal" : tab === "files" ? "Files" : null;
  const page = computerPage(record.id);
  const back = tabTitle ? (
    <Tip text={`Back to ${record.name}`}>
      <Link className="btn icon" to={page} aria-label={`Back to ${record.name}`}>
        <ArrowLeft size={18} aria-hidden />
      </Link>
    </Tip>
  ) : (
    <Tip text="Back to Computers">
      <Link className="btn icon" to="/" aria-label="Back to Computers">
        <ArrowLeft size={18} aria-hidden />
      </Link>
    </Tip>
  );
  const title = (
    <>
      <span className="tile small">
        <MachineGlyph kind={machineKind(record)} size={18} />
      </span>
      {tabTitle ? `${tabTitle} · ${record.name}` : record.name}
      {!tabTitle && (
        <Tip text={view.online ? "Online" : "Offline"}>
          <span className={view.online ? "dot on" : "dot"} />
        </Tip>
      )}
    </>
  );
  const subtitle = tabTitle
    ? view.sub
    : `${record.isThisMachine ? "This computer · " : ""}${view.online ? osLabel(record) : view.sub}`;
  return (
    <div className="page">
      <PageHeader back={back} title={title} subtitle={subtitle} />
      {tab === "terminal" ? (
        <TerminalTab record={record} view={view} />
      ) : tab === "files" ? (
        <FilesTab record={record} view={view} />
      ) : (
        <Overview record={record} view={view} />
      )}
    </div>
  );
}
