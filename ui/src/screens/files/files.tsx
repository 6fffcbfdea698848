// The files tab of a computer: this computer and the other side by side as folder browsers, files
// copied across by dragging or by each pane's button, and the list of copies under them.
import type { ReactNode } from "react";
import {
  ArrowDownToLine,
  ArrowLeftRight,
  ArrowUp,
  ArrowUpFromLine,
  Check,
  File,
  Folder,
  FolderOpen,
  RotateCw,
  ShieldCheck,
  X,
} from "lucide-react";
import { useApp } from "../kit/toasts-and-dialog";
import { errorView } from "../../model/errors";
import { machineKind, osLabel, type Device } from "../../model/devices";
import type { FileEntry } from "../../model/facade";
import { useFilesView } from "../../model/hooks/files-state";
import { canGoUp, formatBytes, isPlainName, parentPath, pathCrumbs } from "../../model/paths";
import { canResume, type TransferRequest, type TransferRow } from "../../model/transfers";
import { GatedButton, Tip } from "../kit/controls";
import { useFilePane, type DraggedFile } from "./files-hooks";
import { MachineGlyph } from "../kit/page";

function dayText(modified: string | null | undefined): string {
  if (!modified) return "";
  const time = Date.parse(modified);
  return Number.isNaN(time) ? "" : new Date(time).toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

export interface FilePaneProps {
  loc: string;
  title: string;
  machine: string;
  icon: ReactNode;
  path: string;
  setPath: (path: string) => void;
  selected: string | null;
  setSelected: (name: string | null) => void;
  rev: number;
  onDropFile: (file: DraggedFile) => void;
  /** The pane's button, given the selected entry as the listing shows it (null while none is). */
  action: (selected: FileEntry | null) => ReactNode;
}

export function FilePane({
  loc,
  title,
  machine,
  icon,
  path,
  setPath,
  selected,
  setSelected,
  rev,
  onDropFile,
  action,
}: FilePaneProps) {
  const pane = useFilePane({ loc, path, setPath, setSelected, rev, onDropFile });
  const { listing, error } = pane;
  let body: ReactNode;
  if (error !== null) {
    const view = errorView(error);
    body = (
      <div className="pane-empty">
        <FolderOpen size={22} aria-hidden />
        <b>{view.title}</b>
        <p className="small muted">{view.message}</p>
      </div>
    );
  } else if (listing === null) {
    body = <p className="pane-empty muted">Loading…</p>;
  } else if (listing.entries.length === 0) {
    body = (
      <div className="pane-empty">
        <FolderOpen size={22} aria-hidden />
        <span>Empty folder</span>
        <span className="faint">Drop files here to transfer</span>
      </div>
    );
  } else {
    body = listing.entries.map((entry) => (
      <div
        key={entry.name}
        role="option"
        aria-selected={entry.name === selected}
        tabIndex={0}
        className={entry.name === selected ? "file-row selected" : "file-row"}
        draggable={entry.kind === "file"}
        onClick={() => setSelected(entry.name)}
        onDoubleClick={() => pane.open(entry)}
        onKeyDown={(e) => pane.onKeyDown(e, entry)}
        onDragStart={entry.kind === "file" ? (e) => pane.dragStart(e, entry) : undefined}
        onDragEnd={pane.dragEnd}
      >
        {entry.kind === "dir" ? <Folder size={16} aria-hidden /> : <File size={16} aria-hidden />}
        <span className="file-name">{entry.name}</span>
        <span className="file-size faint">{entry.kind === "dir" ? "—" : formatBytes(entry.size)}</span>
        <span className="file-date faint">{dayText(entry.modified)}</span>
      </div>
    ));
  }

  return (
    <section className={pane.over ? "file-pane drop-over" : "file-pane"} aria-label={title} {...pane.dropHandlers}>
      <header className="pane-head">
        {icon}
        <b>{title}</b>
        <span className="muted pane-machine"> {machine}</span>
      </header>
      <PathBar path={path} setPath={setPath} />
      <div className="pane-body" role="listbox" aria-label={`${title} files`} ref={pane.listbox} tabIndex={-1}>
        {body}
      </div>
      <footer className="pane-foot">{action(listing?.entries.find((e) => e.name === selected) ?? null)}</footer>
    </section>
  );
}

function PathBar({ path, setPath }: { path: string; setPath: (path: string) => void }) {
  const crumbs = pathCrumbs(path);
  const up = parentPath(path);
  return (
    <div className="pane-path">
      <Tip text="Up one folder">
        <button
          type="button"
          className="btn icon small"
          aria-label="Up one folder"
          disabled={!canGoUp(path)}
          onClick={() => up !== null && setPath(up)}
        >
          <ArrowUp size={15} aria-hidden />
        </button>
      </Tip>
      <nav aria-label="Path" className="crumbs">
        {crumbs.map((crumb, i) => (
          <span key={crumb.path}>
            {i > 0 && <span className="faint crumb-sep">/</span>}
            <button
              type="button"
              className={i === crumbs.length - 1 ? "crumb last" : "crumb"}
              aria-current={i === crumbs.length - 1 ? "location" : undefined}
              onClick={() => setPath(crumb.path)}
            >
              {crumb.label}
            </button>
          </span>
        ))}
      </nav>
    </div>
  );
}

// A name that would land outside the chosen folder is never downloaded: the button stays reachable
// and says why. Anything else selected (a folder too) is handed to the native side, which refuses
// what it cannot copy in the row's own words.
export const NAME_REFUSAL = "That name cannot be a file name on this computer.";

/** Why the selected entry cannot be copied across, or null when it can. */
export function copyRefusal(entry: FileEntry, direction: TransferRequest["direction"]): string | null {
  if (direction === "down" && !isPlainName(entry.name)) return NAME_REFUSAL;
  return null;
}

function CopyButton({
  entry,
  direction,
  onCopy,
  children,
}: {
  entry: FileEntry | null;
  direction: TransferRequest["direction"];
  onCopy: (name: string) => void;
  children: ReactNode;
}) {
  if (entry === null)
    return (
      <button type="button" className="btn small primary" disabled>
        {children}
      </button>
    );
  return (
    <GatedButton
      reason={copyRefusal(entry, direction)}
      className="btn small primary"
      onClick={() => onCopy(entry.name)}
    >
      {children}
    </GatedButton>
  );
}

const RELAY_ONLY_TEXT =
  "Only a cloud relay path exists, and files never go through our servers. Bring up a direct path or a peer relay and retry.";

const TRANSFERS_HINT =
  "Drag a file to the other pane, or select and use the button. Direct and encrypted, resumable, checked after the copy, never through our servers.";

function errorLineOf(error: NonNullable<TransferRow["error"]>): string {
  if (error.code === "relay_only") return RELAY_ONLY_TEXT;
  if (error.code === "checksum_mismatch") return `Checksum mismatch: ${error.message}`;
  return error.message;
}

function statusOf(row: TransferRow, percent: number): ReactNode {
  switch (row.state) {
    case "hashing":
      return "Checking…";
    case "active":
      return `${percent}% · ${formatBytes(row.bps)}/s`;
    case "done":
      return row.verified === "ok" ? (
        <>
          <ShieldCheck size={14} aria-hidden /> Verified
        </>
      ) : (
        <>
          <Check size={14} aria-hidden /> Done
        </>
      );
    case "cancelled":
      return "Cancelled";
    case "error":
      return <span className="danger">Failed</span>;
  }
}

function TransferItem({
  row,
  deviceName,
  onResume,
}: {
  row: TransferRow;
  deviceName: string;
  onResume: (row: TransferRow) => void;
}) {
  const { req } = row;
  const percent = Math.round(row.fraction * 100);
  const running = row.state === "hashing" || row.state === "active";
  const resumable = canResume(row);
  const barClass =
    row.state === "hashing"
      ? "progress-fill indeterminate"
      : row.state === "done"
        ? "progress-fill ok"
        : "progress-fill";
  return (
    <li className="transfer" data-state={row.state}>
      <span className="transfer-badge">
        {req.direction === "up" ? (
          <ArrowUpFromLine size={15} aria-label="Upload" />
        ) : (
          <ArrowDownToLine size={15} aria-label="Download" />
        )}
      </span>
      <div className="transfer-main">
        <div className="transfer-names">
          <span className="file-name">{req.name}</span>
          <span className="faint mono-text">{req.direction === "up" ? `→ ${deviceName}` : `← ${deviceName}`}</span>
        </div>
        <div
          className="progress-bar"
          role="progressbar"
          aria-label={`Transfer of ${req.name}`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
        >
          <div className={barClass} style={row.state === "hashing" ? undefined : { width: `${percent}%` }} />
        </div>
        {row.resumedFrom > 0 && <span className="small faint">Resumed from {formatBytes(row.resumedFrom)}</span>}
        {row.error && <span className="small danger">{errorLineOf(row.error)}</span>}
      </div>
      <span className="transfer-status small">{statusOf(row, percent)}</span>
      {running && row.cancel && (
        <Tip text={`Cancel ${req.name}`}>
          <button type="button" className="btn icon small" aria-label={`Cancel ${req.name}`} onClick={row.cancel}>
            <X size={15} aria-hidden />
          </button>
        </Tip>
      )}
      {resumable && (
        <Tip text="Resume from where it stopped">
          <button type="button" className="btn small" onClick={() => onResume(row)}>
            <RotateCw size={14} aria-hidden /> Resume
          </button>
        </Tip>
      )}
    </li>
  );
}

function TransferList({
  rows,
  deviceName,
  onResume,
}: {
  rows: TransferRow[];
  deviceName: string;
  onResume: (row: TransferRow) => void;
}) {
  return (
    <section className="panel transfers" aria-labelledby="transfers-head">
      <h2 id="transfers-head">Transfers</h2>
      <p className="small faint">{TRANSFERS_HINT}</p>
      {rows.length === 0 ? (
        <p className="muted">No transfers yet.</p>
      ) : (
        <ul className="transfer-list">
          {rows.map((row) => (
            <TransferItem key={row.id} row={row} deviceName={deviceName} onResume={onResume} />
          ))}
        </ul>
      )}
    </section>
  );
}

export function FilesView({ record }: { record: Device }) {
  const { toast } = useApp();
  const { hostName, local, remote, rows, upload, download, resume } = useFilesView(record, toast);
  return (
    <div className="files-view">
      <div className="files-panes">
        <FilePane
          loc="local"
          title="This computer"
          machine={hostName}
          icon={<MachineGlyph kind="laptop" size={16} />}
          {...local}
          onDropFile={(file) => download(file.name)}
          action={(entry) => (
            <CopyButton entry={entry} direction="up" onCopy={upload}>
              <ArrowUpFromLine size={15} aria-hidden /> Send to {record.name}
            </CopyButton>
          )}
        />
        <div className="files-between" aria-hidden>
          <ArrowLeftRight size={16} />
        </div>
        <FilePane
          key={record.id}
          loc={record.id}
          title={record.name}
          machine={osLabel({ os: record.os, osVersion: "" })}
          icon={<MachineGlyph kind={machineKind(record)} size={16} />}
          {...remote}
          onDropFile={(file) => upload(file.name)}
          action={(entry) => (
            <CopyButton entry={entry} direction="down" onCopy={download}>
              <ArrowDownToLine size={15} aria-hidden /> Download to this computer
            </CopyButton>
          )}
        />
      </div>
      <TransferList rows={rows} deviceName={record.name} onResume={resume} />
    </div>
  );
}
