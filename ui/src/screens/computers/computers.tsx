// The start page: every computer of the account as a card with what can be done with it now.
import { computerPage } from "../kit/routes";
import { useState } from "react";
import type { ReactNode } from "react";
import { Link, useNavigate } from "react-router-dom";
import {
  AppWindow,
  Camera,
  Check,
  Circle,
  Cloud,
  Code,
  Folder,
  House,
  Info,
  Loader2,
  Lock,
  Clipboard,
  MonitorPlay,
  MoreHorizontal,
  Plus,
  SquareTerminal,
  TriangleAlert,
} from "lucide-react";
import { useApp } from "../kit/toasts-and-dialog";
import { LIST_PROBLEMS, UNKNOWN_LIST_PROBLEM } from "../../copy/computers";
import { openInZvCode, useZvcodeInstalled } from "../../model/desktop";
import { plainText } from "../../model/errors";
import { systemSaid } from "../../copy/errors";
import { showStreamControls } from "../../stream/actions";
import type { LaunchStep } from "../../stream/launch";
import { useStreamLaunch } from "../../stream/launch-state";
import { stopStreamSession, useStreamStore } from "../../stream/store";
import {
  computerAvailability,
  problemHere,
  machineKind,
  onlineSummary,
  type Device,
  type DeviceProblem,
  type NoteIcon,
} from "../../model/devices";
import { useDevices } from "../../model/store";
import { ApprovalsBanner } from "./approvals-banner";
import { WakeButton } from "../kit/wake";
import { InlineApproval } from "../kit/inline-approval";
import { GatedButton, Tip } from "../kit/controls";
import { dockPlace, useFocusPlace } from "../kit/focus";
import { useMoreMenu } from "./computers-hooks";
import { CrossedNetwork, MachineGlyph, PageHeader } from "../kit/page";

// ---- menu --------------------------------------------------------------------------------------

export type MenuEntry =
  { label: string; icon: ReactNode; onSelect: () => void; disabled?: boolean; hint?: string } | "sep";

/**
 * The "More" button and its menu (what opens, closes, places and moves it is useMoreMenu's). An
 * unavailable item stays reachable (aria-disabled, never acted on) and shows why beneath its label.
 */
export function MoreMenu({
  entries,
  label = "More",
  onOpenChange,
}: {
  entries: MenuEntry[];
  label?: string;
  onOpenChange?: (open: boolean) => void;
}) {
  const { open, root, trigger, menu, side, menuId, onKeyDown, toggle, close } = useMoreMenu(onOpenChange);
  return (
    <div className="menu-root" ref={root} onKeyDown={onKeyDown}>
      <Tip text={label}>
        <button
          ref={trigger}
          type="button"
          className="btn icon"
          aria-label={label}
          aria-haspopup="menu"
          aria-expanded={open}
          aria-controls={open ? menuId : undefined}
          onClick={toggle}
        >
          <MoreHorizontal size={18} aria-hidden />
        </button>
      </Tip>
      {open && (
        <div ref={menu} className={`menu glass ${side}`} role="menu" id={menuId} aria-label={label}>
          {entries.map((entry, i) =>
            entry === "sep" ? (
              <div key={`sep-${i}`} role="separator" className="menu-sep" />
            ) : (
              // An unavailable item shows its hint beneath its label, so only an available one needs a tip.
              <Tip key={entry.label} text={entry.disabled ? undefined : entry.hint}>
                <button
                  type="button"
                  role="menuitem"
                  tabIndex={-1}
                  aria-disabled={entry.disabled ? true : undefined}
                  aria-describedby={entry.disabled && entry.hint ? `${menuId}-why-${i}` : undefined}
                  onClick={() => {
                    if (entry.disabled) return;
                    close();
                    entry.onSelect();
                  }}
                >
                  {entry.icon}
                  <span className="menu-label">
                    {entry.label}
                    {entry.disabled && entry.hint && (
                      <small className="menu-why" id={`${menuId}-why-${i}`}>
                        {entry.hint}
                      </small>
                    )}
                  </span>
                </button>
              </Tip>
            ),
          )}
        </div>
      )}
    </div>
  );
}

// ---- stream ------------------------------------------------------------------------------------

// Where a card's Stream button stands, and after it the launch's Cancel and the live bar's Stop: the
// keyboard goes from one to the next as they replace each other. The card's Stream also takes the
// keyboard from the computer's dock panel, which goes when its stream ends.
const cardStreamPlace = (id: string) => `card-stream:${id}`;

function LaunchProgress({ record, steps, onCancel }: { record: Device; steps: LaunchStep[]; onCancel: () => void }) {
  const current: LaunchStep | undefined = steps[steps.length - 1];
  const done = steps.slice(0, -1).slice(-2);
  const width = Math.min(88, 24 + 20 * steps.length);
  const place = useFocusPlace<HTMLButtonElement>(cardStreamPlace(record.id));
  return (
    <>
      <div className="launch" role="status" aria-live="polite" data-testid="stream-launch">
        <div className="launch-head">
          <MonitorPlay size={16} aria-hidden />
          <b>Opening stream</b>
          <button
            ref={place}
            type="button"
            className="btn small ghost"
            onClick={onCancel}
            data-testid="stream-launch-cancel"
          >
            Cancel
          </button>
        </div>
        <div className="launch-bar" aria-hidden>
          <span style={{ width: `${width}%` }} />
        </div>
        <ul className="launch-steps">
          {done.map((step) => (
            <li key={step.text} className="done">
              <Check size={14} aria-hidden /> {step.text}
            </li>
          ))}
          <li className="current">
            <Loader2 className="spin" size={14} aria-hidden /> {current?.text ?? "Starting"}
          </li>
          {current?.kind !== "opening" && (
            <li className="pending">
              <Circle size={14} aria-hidden /> Opening the stream window
            </li>
          )}
        </ul>
      </div>
      {current?.kind === "waiting" && (
        <InlineApproval device={record.id} match={/stream\/pair/} returnTo={cardStreamPlace(record.id)} />
      )}
    </>
  );
}

function LiveBar({ record, phase }: { record: Device; phase: string }) {
  const word = phase === "reconnecting" ? "Reconnecting" : phase === "starting" ? "Opening stream" : "Streaming now";
  const place = cardStreamPlace(record.id);
  // Controls opens the dock's panel, so the panel's hiding gives the keyboard back to it.
  const controlsPlace = useFocusPlace<HTMLButtonElement>(place, [dockPlace(record.id)]);
  const stopPlace = useFocusPlace<HTMLButtonElement>(place);
  return (
    <div className="live-bar" data-testid="stream-live-bar" aria-label={`Stream of ${record.name}`}>
      <AppWindow size={16} aria-hidden />
      <b>{word}</b>
      <span className="grow" />
      <button
        ref={controlsPlace}
        type="button"
        className="btn small"
        onClick={() => showStreamControls(record.id)}
        data-testid="live-bar-controls"
      >
        Controls
      </button>
      <button
        ref={stopPlace}
        type="button"
        className="btn small"
        onClick={() => void stopStreamSession(record.id)}
        data-testid="live-bar-stop"
      >
        Stop
      </button>
    </div>
  );
}

export function StreamButton({ record, reason }: { record: Device; reason: string | null }) {
  const { toast } = useApp();
  const session = useStreamStore().streams[record.id];
  const { steps, start, cancel } = useStreamLaunch(record, toast);
  const place = useFocusPlace<HTMLButtonElement>(cardStreamPlace(record.id), [
    cardStreamPlace(record.id),
    dockPlace(record.id),
  ]);

  if (session) return <LiveBar record={record} phase={session.phase} />;
  if (steps) return <LaunchProgress record={record} steps={steps} onCancel={cancel} />;
  return (
    <GatedButton
      reason={reason}
      title={`Stream ${record.name}`}
      className="btn primary large full"
      onClick={() => void start()}
      testId="card-stream"
      buttonRef={place}
    >
      <MonitorPlay size={16} aria-hidden /> Stream
    </GatedButton>
  );
}

// ---- card --------------------------------------------------------------------------------------

const NOTE_ICONS: Record<NoteIcon, ReactNode> = {
  alert: <TriangleAlert size={15} aria-hidden />,
  lock: <Lock size={15} aria-hidden />,
  cloud: <Cloud size={15} aria-hidden />,
  wait: <Loader2 className="spin" size={15} aria-hidden />,
};

export function ComputerCard({ record, records }: { record: Device; records: Device[] }) {
  const view = computerAvailability(record);
  const live = useStreamStore().streams[record.id] !== undefined;
  const navigate = useNavigate();
  const { openDialog } = useApp();
  const [raised, setRaised] = useState(false);
  const zvcode = useZvcodeInstalled();

  const page = computerPage(record.id);
  const entries: MenuEntry[] = [];
  if (record.online && !record.isThisMachine) {
    const gate = view.clipboard ?? undefined;
    entries.push(
      {
        label: "Take a screenshot",
        icon: <Camera size={15} aria-hidden />,
        disabled: gate !== undefined,
        hint: gate,
        onSelect: () => openDialog({ kind: "screenshot", device: record.id }),
      },
      {
        label: "Terminal",
        icon: <SquareTerminal size={15} aria-hidden />,
        disabled: gate !== undefined,
        hint: gate,
        onSelect: () => navigate(`${page}/terminal`),
      },
    );
  }
  entries.push({ label: "Details", icon: <Info size={15} aria-hidden />, onSelect: () => navigate(page) });
  if (zvcode && record.online)
    entries.push("sep", {
      label: "Open in VA Zive",
      icon: <Code size={15} aria-hidden />,
      onSelect: () => void openInZvCode(`computers/${record.id}`).catch(() => undefined),
    });
  const menu = <MoreMenu entries={entries} onOpenChange={setRaised} />;

  let actions: ReactNode;
  if (view.state === "this") {
    actions = (
      <>
        <div className="pill dashed">
          <MachineGlyph kind={machineKind(record)} size={15} /> You're using this computer
        </div>
        <div className="row">
          <Link className="btn" to={page}>
            Details
          </Link>
          {menu}
        </div>
      </>
    );
  } else if (!view.online) {
    actions = (
      <div className="row">
        <WakeButton record={record} records={records} />
        {menu}
      </div>
    );
  } else {
    actions = (
      <>
        {view.stream.show && <StreamButton record={record} reason={view.stream.reason} />}
        <div className="row gates">
          <GatedButton
            reason={view.files}
            title={`Files on ${record.name}`}
            className="btn grow"
            onClick={() => navigate(`${page}/files`)}
          >
            <Folder size={15} aria-hidden /> Files
          </GatedButton>
          <GatedButton
            reason={view.clipboard}
            title={`Clipboard of ${record.name}`}
            className="btn grow"
            onClick={() => openDialog({ kind: "clipboard", device: record.id })}
          >
            <Clipboard size={15} aria-hidden /> Clipboard
          </GatedButton>
          {menu}
        </div>
      </>
    );
  }

  const looks = ["card", "glass", live ? "live" : "", view.online ? "" : "off", raised ? "raised" : ""]
    .filter(Boolean)
    .join(" ");
  return (
    <article id={`computer-${record.id}`} className={looks} data-state={view.state} aria-label={record.name}>
      <div className="card-top">
        <span className="tile">
          <MachineGlyph kind={machineKind(record)} />
        </span>
        <div className="card-names">
          <Link className="card-name" to={page}>
            {record.name}
          </Link>
          <span className="muted small">{view.sub}</span>
        </div>
        <span className={view.online ? "status on" : "status"}>
          <span className="dot" aria-hidden />
          {view.online ? "Online" : "Offline"}
        </span>
      </div>
      {view.note && (
        <p className={`note ${view.note.tone}`}>
          {NOTE_ICONS[view.note.icon]}
          {view.note.text}
        </p>
      )}
      <div className="card-actions">{actions}</div>
    </article>
  );
}

// ---- page --------------------------------------------------------------------------------------

export function DevicesProblem({ kind, message }: DeviceProblem) {
  const { openDialog } = useApp();
  // ZV on this computer said nothing when this computer itself ran short: the words are that failure's.
  const here = problemHere({ kind, message });
  const entry = here ? { title: here.title, text: () => here.text } : (LIST_PROBLEMS[kind] ?? UNKNOWN_LIST_PROBLEM);
  const detail = plainText(message);
  return (
    <div className="panel alert" role="alert" data-problem={kind}>
      <CrossedNetwork />
      <div>
        <b>{entry.title}</b>
        <p className="muted">{entry.text()}</p>
        {entry.join && (
          <button type="button" className="btn" onClick={() => openDialog({ kind: "add" })}>
            <House size={15} aria-hidden /> Join your home
          </button>
        )}
        <details>
          <summary>Details</summary>
          <p className="muted small">{detail.line}</p>
          {detail.cause && <p className="faint small">{systemSaid(detail.cause)}</p>}
        </details>
      </div>
    </div>
  );
}

export function ComputersPage() {
  const { devices, problem, loading } = useDevices();
  const { openDialog } = useApp();
  const add = (
    <button type="button" className="btn" onClick={() => openDialog({ kind: "add" })}>
      <Plus size={15} aria-hidden /> Add computer
    </button>
  );
  const subtitle =
    devices && devices.length > 0 && !problem
      ? onlineSummary(devices)
      : problem
        ? "Not connected"
        : "Looking for your computers…";
  return (
    <div className="page">
      <ApprovalsBanner />
      <PageHeader title="Computers" subtitle={subtitle} actions={add} />
      {problem && <DevicesProblem {...problem} />}
      {!problem && devices && devices.length <= 1 && !loading && (
        <div className="panel">
          <b>This is your only computer so far</b>
          <p className="muted">
            Install ZV on another computer and join your home from Add computer. It appears here within seconds.
          </p>
          {add}
        </div>
      )}
      <div className="card-grid">
        {(devices ?? []).map((d) => (
          <ComputerCard key={d.id} record={d} records={devices ?? []} />
        ))}
      </div>
    </div>
  );
}
