// The files tab of a computer: this computer and the other side by side as folder browsers, files
// copied across by dragging or by each pane's button, and the list of copies under them.
import { useCallback, useEffect, useRef, useState } from "react";
import type { DragEvent, KeyboardEvent, ReactNode } from "react";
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
import { useApp } from "./app";
import { isObject } from "../base/coerce";
import { errorView } from "../model/errors";
import { machineKind, osLabel, type Device } from "../model/devices";
import type { FileEntry, TransferMessage } from "../model/facade";
import { canGoUp, formatBytes, joinPath, parentPath, pathCrumbs } from "../model/paths";
import { facade } from "../model/store";
import { applyMessage, canResume, doneText, startRow, type TransferRequest, type TransferRow } from "../model/transfers";
import { GatedButton, Tip } from "./controls";
import { MachineGlyph } from "./page";

export const DRAG_TYPE = "application/x-zv-file";

/** What a pane puts on a drag: where the file is ("local" or the device id) and its name. */
export interface DraggedFile {
  loc: string;
  name: string;
}

// Only a drag that began in one of these panes may become a copy: a drop carrying our type that
// matches no drag started here came from somewhere else (another page or program) and is ignored.
let dragStartedHere: DraggedFile | null = null;

function droppedFile(data: string): DraggedFile | null {
  const started = dragStartedHere;
  if (!started || data === "") return null;
  let record: unknown;
  try {
    record = JSON.parse(data);
  } catch {
    return null;
  }
  if (!isObject(record)) return null;
  const { loc, name } = record;
  return loc === started.loc && name === started.name ? started : null;
}

const carriesFile = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes(DRAG_TYPE);

// A name from the other computer's listing becomes a file name here; one that is no single plain
// name (a separator, "." or "..") would write somewhere else, so it is never downloaded.
export function isPlainName(name: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !/[/\\\0]/.test(name);
}

interface Listing {
  path: string;
  entries: FileEntry[];
}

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

export function FilePane({ loc, title, machine, icon, path, setPath, selected, setSelected, rev, onDropFile, action }: FilePaneProps) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [over, setOver] = useState(false);
  const latest = useRef(0);
  const depth = useRef(0);
  // The path this pane took over from an answer: listing it must not hand over yet another path,
  // or two answers that name each other would list for ever.
  const adopted = useRef<string | null>(null);

  useEffect(() => {
    if (path === "") return;
    const ticket = ++latest.current;
    setError(null);
    facade.listFiles(loc, path).then(
      (answer) => {
        if (ticket !== latest.current) return;
        setListing({ path: answer.path, entries: answer.entries });
        if (answer.path && answer.path !== path && adopted.current !== path) {
          adopted.current = answer.path;
          setPath(answer.path);
        }
      },
      (e: unknown) => {
        if (ticket !== latest.current) return;
        setError(e);
        setListing({ path, entries: [] });
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a listing depends only on where and when, not on the parent's callback
  }, [loc, path, rev]);

  // A superseded answer must not arrive after the pane is gone either.
  useEffect(() => () => void ++latest.current, []);

  const open = (entry: FileEntry) => {
    if (entry.kind !== "dir") return;
    // The row that had focus goes with the old listing; the list keeps it for the keyboard.
    listbox.current?.focus();
    setSelected(null);
    setListing(null);
    setError(null);
    setPath(joinPath(path, entry.name));
  };

  const listbox = useRef<HTMLDivElement>(null);
  const onKeyDown = (e: KeyboardEvent, entry: FileEntry) => {
    if (e.key === "Enter") {
      e.preventDefault();
      open(entry);
    } else if (e.key === " ") {
      e.preventDefault();
      setSelected(entry.name);
    }
  };

  const dragStart = (e: DragEvent, entry: FileEntry) => {
    setSelected(entry.name);
    dragStartedHere = { loc, name: entry.name };
    e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(dragStartedHere));
    e.dataTransfer.effectAllowed = "copy";
  };

  const dropHandlers = {
    onDragEnter: (e: DragEvent) => {
      if (!carriesFile(e)) return;
      e.preventDefault();
      depth.current += 1;
      setOver(true);
    },
    onDragOver: (e: DragEvent) => {
      if (!carriesFile(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "copy";
    },
    onDragLeave: (e: DragEvent) => {
      if (!carriesFile(e)) return;
      depth.current = Math.max(0, depth.current - 1);
      if (depth.current === 0) setOver(false);
    },
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      depth.current = 0;
      setOver(false);
      const file = droppedFile(e.dataTransfer?.getData(DRAG_TYPE) ?? "");
      if (!file || file.loc === loc) return;
      onDropFile(file);
    },
  };

  const crumbs = pathCrumbs(path);
  const up = parentPath(path);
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
        onDoubleClick={() => open(entry)}
        onKeyDown={(e) => onKeyDown(e, entry)}
        onDragStart={entry.kind === "file" ? (e) => dragStart(e, entry) : undefined}
        onDragEnd={() => (dragStartedHere = null)}
      >
        {entry.kind === "dir" ? <Folder size={16} aria-hidden /> : <File size={16} aria-hidden />}
        <span className="file-name">{entry.name}</span>
        <span className="file-size faint">{entry.kind === "dir" ? "—" : formatBytes(entry.size)}</span>
        <span className="file-date faint">{dayText(entry.modified)}</span>
      </div>
    ));
  }

  return (
    <section className={over ? "file-pane drop-over" : "file-pane"} aria-label={title} {...dropHandlers}>
      <header className="pane-head">
        {icon}
        <b>{title}</b>
        <span className="muted pane-machine"> {machine}</span>
      </header>
      <div className="pane-path">
        <Tip text="Up one folder">
          <button type="button" className="btn icon small" aria-label="Up one folder" disabled={!canGoUp(path)} onClick={() => up !== null && setPath(up)}>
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
      <div className="pane-body" role="listbox" aria-label={`${title} files`} ref={listbox} tabIndex={-1}>
        {body}
      </div>
      <footer className="pane-foot">{action(listing?.entries.find((e) => e.name === selected) ?? null)}</footer>
    </section>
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

function CopyButton({ entry, direction, onCopy, children }: { entry: FileEntry | null; direction: TransferRequest["direction"]; onCopy: (name: string) => void; children: ReactNode }) {
  if (entry === null)
    return (
      <button type="button" className="btn small primary" disabled>
        {children}
      </button>
    );
  return (
    <GatedButton reason={copyRefusal(entry, direction)} className="btn small primary" onClick={() => onCopy(entry.name)}>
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

function TransferItem({ row, deviceName, onResume }: { row: TransferRow; deviceName: string; onResume: (row: TransferRow) => void }) {
  const { req } = row;
  const percent = Math.round(row.fraction * 100);
  const running = row.state === "hashing" || row.state === "active";
  const resumable = canResume(row);
  const barClass = row.state === "hashing" ? "progress-fill indeterminate" : row.state === "done" ? "progress-fill ok" : "progress-fill";
  return (
    <li className="transfer" data-state={row.state}>
      <span className="transfer-badge">
        {req.direction === "up" ? <ArrowUpFromLine size={15} aria-label="Upload" /> : <ArrowDownToLine size={15} aria-label="Download" />}
      </span>
      <div className="transfer-main">
        <div className="transfer-names">
          <span className="file-name">{req.name}</span>
          <span className="faint mono-text">{req.direction === "up" ? `→ ${deviceName}` : `← ${deviceName}`}</span>
        </div>
        <div className="progress-bar" role="progressbar" aria-label={`Transfer of ${req.name}`} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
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

function TransferList({ rows, deviceName, onResume }: { rows: TransferRow[]; deviceName: string; onResume: (row: TransferRow) => void }) {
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

interface RemoteSpot {
  device: string;
  path: string;
  selected: string | null;
}

const remoteStart = (device: string): RemoteSpot => ({ device, path: "~", selected: null });

export function FilesView({ record }: { record: Device }) {
  const { toast } = useApp();
  const [hostName, setHostName] = useState("this computer");
  const [localPath, setLocalPath] = useState("");
  const [localSelected, setLocalSelected] = useState<string | null>(null);
  const [localRev, setLocalRev] = useState(0);
  const [remoteRev, setRemoteRev] = useState(0);
  const [rows, setRows] = useState<TransferRow[]>([]);
  // The remote place belongs to one device: another device starts again at its home folder.
  const [spot, setSpot] = useState<RemoteSpot>(() => remoteStart(record.id));
  const remote = spot.device === record.id ? spot : remoteStart(record.id);
  const alive = useRef(true);
  const deviceName = useRef(record.name);
  deviceName.current = record.name;

  useEffect(() => {
    alive.current = true;
    facade.localHome().then(
      (home) => alive.current && setLocalPath(home),
      () => undefined,
    );
    facade.localName().then(
      (name) => alive.current && setHostName(name),
      () => undefined,
    );
    return () => {
      alive.current = false;
    };
  }, []);

  const id = record.id;
  const setRemotePath = useCallback(
    (path: string) => setSpot((s) => ({ ...(s.device === id ? s : remoteStart(id)), path })),
    [id],
  );
  const setRemoteSelected = useCallback(
    (selected: string | null) => setSpot((s) => ({ ...(s.device === id ? s : remoteStart(id)), selected })),
    [id],
  );

  const start = (req: TransferRequest, replaces?: string) => {
    let transferId = "";
    const onMessage = (message: TransferMessage) => {
      // Leaving the tab forgets the list; the copy itself runs on in the native side.
      if (!alive.current) return;
      setRows((current) => applyMessage(current, transferId, message));
      if (message.type === "done") {
        if (req.direction === "up") setRemoteRev((r) => r + 1);
        else setLocalRev((r) => r + 1);
        toast(doneText(req, deviceName.current, message.verified), "ok");
      }
    };
    const started = facade.transfer(req, onMessage);
    transferId = started.id;
    setRows((current) => startRow(current, started.id, req, started.cancel, replaces));
  };

  const upload = (name: string) =>
    start({ direction: "up", deviceId: id, localPath: joinPath(localPath, name), zaduzuPath: joinPath(remote.path, name), name });
  const download = (name: string) => {
    if (!isPlainName(name)) return;
    start({ direction: "down", deviceId: id, localPath, zaduzuPath: joinPath(remote.path, name), name });
  };

  return (
    <div className="files-view">
      <div className="files-panes">
        <FilePane
          loc="local"
          title="This computer"
          machine={hostName}
          icon={<MachineGlyph kind="laptop" size={16} />}
          path={localPath}
          setPath={setLocalPath}
          selected={localSelected}
          setSelected={setLocalSelected}
          rev={localRev}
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
          key={id}
          loc={id}
          title={record.name}
          machine={osLabel({ os: record.os, osVersion: "" })}
          icon={<MachineGlyph kind={machineKind(record)} size={16} />}
          path={remote.path}
          setPath={setRemotePath}
          selected={remote.selected}
          setSelected={setRemoteSelected}
          rev={remoteRev}
          onDropFile={(file) => upload(file.name)}
          action={(entry) => (
            <CopyButton entry={entry} direction="down" onCopy={download}>
              <ArrowDownToLine size={15} aria-hidden /> Download to this computer
            </CopyButton>
          )}
        />
      </div>
      <TransferList rows={rows} deviceName={record.name} onResume={(row) => start(row.req, row.id)} />
    </div>
  );
}
