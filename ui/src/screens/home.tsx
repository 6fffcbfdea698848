// The "Your home" dialog. On the computer that owns the home it makes a one-time join code and lets
// the owner approve or turn away the computers that ask with it; on any other computer it takes a
// code and joins. Whatever arrives after the dialog closed is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import type { MutableRefObject } from "react";
import { Copy, House, Info, RefreshCw } from "lucide-react";
import { useApp } from "./app";
import { copyText } from "../platform/clipboard";
import { readAccountStatus, type AccountStatus } from "../model/signin";
import {
  approveJoinRequest,
  denyJoinRequest,
  homeFailureText,
  joinHome,
  joinRequestLine,
  listJoinRequests,
  makeInvite,
  type JoinRequest,
} from "../model/home";
import { loadKey, useDevices } from "../model/store";
import { Spinner } from "./controls";
import { Modal } from "./modal";

export const HOME_REFRESH_MS = 3000;

type Alive = MutableRefObject<boolean>;

// Codes are typed exactly: no autofill, correction, capitals or spell check.
const PLAIN_FIELD = { autoComplete: "off", autoCorrect: "off", autoCapitalize: "off", spellCheck: false } as const;
type Tab = "add" | "join";

function Callout({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p className="callout warn" role="alert">
      {text}
    </p>
  );
}

// ---- owner's side ------------------------------------------------------------------------------

function RequestCard({ request, alive, refresh }: { request: JoinRequest; alive: Alive; refresh: () => void }) {
  const { toast } = useApp();
  const [check, setCheck] = useState("");
  const [busy, setBusy] = useState<"approve" | "deny" | null>(null);
  const [error, setError] = useState<string | null>(null);

  const decide = async (decision: "approve" | "deny") => {
    setBusy(decision);
    setError(null);
    try {
      if (decision === "approve") {
        await approveJoinRequest(request.id, check);
        // The new member belongs in the device list whether or not the dialog is still open.
        void loadKey("devices");
        if (alive.current) toast(`${request.name} joined your home.`);
      } else {
        await denyJoinRequest(request.id);
        if (alive.current) toast(`${request.name} was turned away.`);
      }
      if (alive.current) refresh();
    } catch (e) {
      if (alive.current) setError(homeFailureText(e));
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  return (
    <div className="join-request" role="group" aria-label={`${request.name} asked to join`} data-testid={`join-request-${request.id}`}>
      <b>{request.name}</b>
      <p className="muted small">
        {joinRequestLine(request)}
        {request.fingerprint ? ` · ${request.fingerprint}` : ""}
      </p>
      <label className="field">
        <span>Type the 4 characters it shows</span>
        <input
          className="mono"
          maxLength={9}
          {...PLAIN_FIELD}
          placeholder="K7QX"
          value={check}
          onChange={(e) => setCheck(e.target.value)}
          data-testid="join-request-check"
        />
      </label>
      <div className="row">
        <button
          type="button"
          className="btn primary"
          disabled={busy !== null || check.trim() === ""}
          onClick={() => void decide("approve")}
          data-testid="join-request-approve"
        >
          {busy === "approve" && <Spinner />} Approve
        </button>
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void decide("deny")} data-testid="join-request-deny">
          {busy === "deny" && <Spinner />} Not this one
        </button>
      </div>
      {busy === "approve" && <p className="muted small">Confirm on this computer when it asks.</p>}
      <Callout text={error} />
    </div>
  );
}

function AddPanel({ status, requests, alive, refresh }: { status: AccountStatus; requests: JoinRequest[]; alive: Alive; refresh: () => void }) {
  const { toast } = useApp();
  const [code, setCode] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (status.role === "none")
    return (
      <p className="callout">
        <Info size={16} aria-hidden />
        <span>
          This computer is not in a home yet. Set up your home on the computer that will approve the others (your owner computer), then add this one
          from there. On that computer run <code>vu ziriru init</code> once.
        </span>
      </p>
    );
  if (status.role === "member") return <p className="muted">Only the computer that owns your home makes join codes. Open RI Vidovo on that computer to add one.</p>;

  const make = async () => {
    setBusy(true);
    setError(null);
    try {
      const made = await makeInvite();
      if (alive.current) setCode(made);
    } catch (e) {
      if (alive.current) setError(homeFailureText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const copy = async (text: string) => {
    try {
      await copyText(text);
      if (alive.current) toast("Join code copied.");
    } catch {
      if (alive.current) toast("The join code could not be copied. Select it and copy it by hand.", "danger");
    }
  };

  const matching = requests.filter((r) => r.matchesInvite);
  return (
    <div className="home-panel">
      <p>
        Make a code, then on the other computer open RI Vidovo, choose <b>Join your home</b> and paste it. The code works once, for ten minutes, on
        your home network only.
      </p>
      {code !== null ? (
        <div className="join-code-box">
          <span className="muted small" id="join-code-label">
            Join code
          </span>
          <code className="selectable mono-plain" aria-labelledby="join-code-label" data-testid="join-code">
            {code}
          </code>
          <button type="button" className="btn small" onClick={() => void copy(code)} data-testid="join-code-copy">
            <Copy size={14} aria-hidden /> Copy
          </button>
        </div>
      ) : (
        <button type="button" className="btn primary" disabled={busy} onClick={() => void make()} data-testid="join-code-make">
          {busy && <Spinner />} Make a join code
        </button>
      )}
      {busy && <p className="muted small">Confirm on this computer when it asks.</p>}
      <Callout text={error} />
      {code !== null && matching.length === 0 && (
        <p className="muted home-wait" role="status">
          <Spinner /> Waiting for the other computer to ask to join…
        </p>
      )}
      {matching.map((r) => (
        <RequestCard key={r.id} request={r} alive={alive} refresh={refresh} />
      ))}
    </div>
  );
}

// ---- joining side ------------------------------------------------------------------------------

function JoinPanel({ status, alive, refresh }: { status: AccountStatus; alive: Alive; refresh: () => void }) {
  const [field, setField] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [kept, setKept] = useState<string | null>(null);
  // A second Enter can arrive before the busy mark re-renders the form.
  const running = useRef(false);

  if (status.role === "home")
    return (
      <p className="muted">
        This computer owns your home. To add another computer, use <b>Add a computer</b>.
      </p>
    );
  if (status.deviceStatus === "approved")
    return (
      <p className="callout ok">
        <House size={16} aria-hidden />
        <span>{status.deviceName ? `${status.deviceName} is` : "This computer is"} in your home. Its computers appear on the Computers page.</span>
      </p>
    );
  if (status.deviceStatus === "pending" || kept !== null)
    return (
      <div className="home-panel">
        <p>On your owner computer, ZV now shows this computer. When it asks, type:</p>
        <p className="join-check mono" data-testid="join-check">
          {status.joinCheck ?? kept ?? "····"}
        </p>
        <p className="muted home-wait" role="status">
          <Spinner /> Waiting for approval on your owner computer…
        </p>
      </div>
    );

  const join = async () => {
    if (running.current || field.trim() === "") return;
    running.current = true;
    setBusy(true);
    setError(null);
    const outcome = await joinHome(field);
    running.current = false;
    if (!alive.current) return;
    setBusy(false);
    if (outcome.ok) {
      setField("");
      setKept(outcome.check);
      refresh();
    } else setError(outcome.message);
  };

  return (
    <form
      className="home-panel"
      onSubmit={(e) => {
        e.preventDefault();
        void join();
      }}
    >
      <p>
        On your owner computer open RI Vidovo, choose <b>Add a computer</b> and make a code. Paste it here. This computer must be on the same home
        network.
      </p>
      <label className="field">
        <span>Join code</span>
        <input
          className="mono-plain"
          {...PLAIN_FIELD}
          placeholder="zvj3.…"
          value={field}
          onChange={(e) => setField(e.target.value)}
          data-testid="join-code-field"
        />
      </label>
      <button type="submit" className="btn primary" disabled={busy || field.trim() === ""} data-testid="join-submit">
        {busy && <Spinner />} Join your home
      </button>
      <Callout text={error} />
    </form>
  );
}

// ---- the dialog --------------------------------------------------------------------------------

/** The dialog's content; it exists only while the dialog is open, and so does its reading. */
function HomeContent() {
  const { toast } = useApp();
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [requests, setRequests] = useState<JoinRequest[]>([]);
  const [tab, setTab] = useState<Tab | null>(null);
  const alive = useRef(true);
  // Reads may overlap; an older one that ends late must not replace what a newer one showed.
  const reads = useRef({ started: 0, shown: 0 });
  const lastDeviceStatus = useRef<AccountStatus["deviceStatus"] | null>(null);

  const refresh = useCallback(async () => {
    const mine = ++reads.current.started;
    const next = await readAccountStatus();
    if (!alive.current || mine < reads.current.shown) return;
    reads.current.shown = mine;
    setStatus(next);
    if (!next.reachable) return;
    // The first status the user can act on picks the tab; later ones leave the choice alone.
    setTab((chosen) => chosen ?? (next.role === "home" ? "add" : "join"));
    const before = lastDeviceStatus.current;
    lastDeviceStatus.current = next.deviceStatus;
    if (before === "pending" && next.deviceStatus === "approved") {
      toast("This computer joined your home.");
      void loadKey("devices");
    }
    if (next.role !== "home") {
      setRequests([]);
      return;
    }
    try {
      const list = await listJoinRequests();
      if (alive.current && mine === reads.current.shown) setRequests(list);
    } catch {
      // The last list stays; the next reading tries again.
    }
  }, [toast]);

  useEffect(() => {
    alive.current = true;
    void refresh();
    const timer = setInterval(() => void refresh(), HOME_REFRESH_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [refresh]);

  if (!status)
    return (
      <p className="muted home-wait" role="status">
        <Spinner /> Asking ZV on this computer…
      </p>
    );
  if (!status.reachable)
    return (
      <ol className="home-steps" data-testid="home-unreachable">
        <li>
          <b>Open ZV</b> on this computer. It is not running right now.
        </li>
        <li>
          <b>Come back here</b> to add computers to your home or join one.
        </li>
      </ol>
    );

  const shown = tab ?? "join";
  const tabButton = (which: Tab, label: string) => (
    <button type="button" role="tab" aria-selected={shown === which} className={shown === which ? "on" : ""} onClick={() => setTab(which)} data-testid={`home-tab-${which}`}>
      {label}
    </button>
  );
  // Both panels stay mounted, so a made code or a typed one survives a look at the other tab.
  return (
    <>
      <div className="segmented" role="tablist" aria-label="Add or join">
        {tabButton("add", "Add a computer")}
        {tabButton("join", "Join your home")}
      </div>
      <div role="tabpanel" hidden={shown !== "add"} aria-label="Add a computer">
        <AddPanel status={status} requests={requests} alive={alive} refresh={() => void refresh()} />
      </div>
      <div role="tabpanel" hidden={shown !== "join"} aria-label="Join your home">
        <JoinPanel status={status} alive={alive} refresh={() => void refresh()} />
      </div>
    </>
  );
}

export function HomeDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { devices, reload } = useDevices();
  const [looking, setLooking] = useState(false);
  const lookAgain = async () => {
    setLooking(true);
    await reload();
    setLooking(false);
  };
  const count = devices ? `${devices.length} ${devices.length === 1 ? "computer" : "computers"} on your account right now` : "your computers";
  const footer = (
    <>
      <button type="button" className="btn" disabled={looking} onClick={() => void lookAgain()} data-testid="home-look-again">
        {looking ? <Spinner /> : <RefreshCw size={14} aria-hidden />} Look again
      </button>
      <button type="button" className="btn primary" onClick={onClose} data-testid="home-done">
        Done
      </button>
    </>
  );
  return (
    <Modal open={open} onClose={onClose} title="Your home" subtitle="Add a computer to your home, or join one. Nothing leaves your home network." footer={footer}>
      <HomeContent />
      <p className="muted small home-note">
        ZV sees {count}. Streaming and files go straight between your computers and never through our servers.
      </p>
    </Modal>
  );
}
