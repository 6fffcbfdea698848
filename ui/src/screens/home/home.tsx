// The "Your home" dialog. On the computer that owns the home it makes a one-time join code and lets
// the owner approve or turn away the computers that ask with it; on any other computer it takes a
// code and joins. What each part does is its hook's (model/hooks/home-state.ts); this file renders it.
import { useState } from "react";
import { Copy, House, Info, RefreshCw } from "lucide-react";
import { errorView } from "../../model/errors";
import type { AccountStatus } from "../../model/signin";
import { joinRequestLine, type JoinRequest } from "../../model/home";
import { useDevices } from "../../model/store";
import { useApp } from "../kit/toasts-and-dialog";
import { GatedButton, Spinner } from "../kit/controls";
import { useFocusPlace } from "../kit/focus";
import { Modal } from "../kit/modal";
import {
  useHomeStatus,
  useJoinCode,
  useJoinDecision,
  useJoinForm,
  type Alive,
  type Tab,
} from "../../model/hooks/home-state";

export { HOME_REFRESH_MS } from "../../model/hooks/home-state";

// Codes are typed exactly: no autofill, correction, capitals or spell check.
const PLAIN_FIELD = { autoComplete: "off", autoCorrect: "off", autoCapitalize: "off", spellCheck: false } as const;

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
  const { check, setCheck, busy, error, approve, deny } = useJoinDecision(request, alive, refresh, toast);
  return (
    <div
      className="join-request"
      role="group"
      aria-label={`${request.name} asked to join`}
      data-testid={`join-request-${request.id}`}
    >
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
          onClick={approve}
          data-testid="join-request-approve"
        >
          {busy === "approve" && <Spinner />} Approve
        </button>
        <button type="button" className="btn" disabled={busy !== null} onClick={deny} data-testid="join-request-deny">
          {busy === "deny" && <Spinner />} Not this one
        </button>
      </div>
      {busy === "approve" && <p className="muted small">Confirm on this computer when it asks.</p>}
      <Callout text={error} />
    </div>
  );
}

const JOIN_CODE_PLACE = "join-code";

function AddPanel({
  status,
  requests,
  alive,
  refresh,
}: {
  status: AccountStatus;
  requests: JoinRequest[];
  alive: Alive;
  refresh: () => void;
}) {
  const { toast } = useApp();
  const { code, busy, error, make, copy } = useJoinCode(alive, toast);
  // The code's Copy takes the place of Make a join code, keyboard included.
  const makePlace = useFocusPlace<HTMLButtonElement>(JOIN_CODE_PLACE);
  const copyPlace = useFocusPlace<HTMLButtonElement>(JOIN_CODE_PLACE);

  if (status.role === "none")
    return (
      <p className="callout">
        <Info size={16} aria-hidden />
        <span>
          This computer is not in a home yet. Set up your home on the computer that will approve the others (your owner
          computer), then add this one from there. On that computer run <code>vu ziriru init</code> once.
        </span>
      </p>
    );
  if (status.role === "member")
    return (
      <p className="muted">
        Only the computer that owns your home makes join codes. Open RI Vidovo on that computer to add one.
      </p>
    );

  const matching = requests.filter((r) => r.matchesInvite);
  return (
    <div className="home-panel">
      <p>
        Make a code, then on the other computer open RI Vidovo, choose <b>Join your home</b> and paste it. The code
        works once, for ten minutes, on your home network only.
      </p>
      {code !== null ? (
        <div className="join-code-box">
          <span className="muted small" id="join-code-label">
            Join code
          </span>
          <code className="selectable mono-plain" aria-labelledby="join-code-label" data-testid="join-code">
            {code}
          </code>
          <button
            ref={copyPlace}
            type="button"
            className="btn small"
            onClick={() => copy(code)}
            data-testid="join-code-copy"
          >
            <Copy size={14} aria-hidden /> Copy
          </button>
        </div>
      ) : (
        <GatedButton
          reason={null}
          busy={busy}
          buttonRef={makePlace}
          className="btn primary"
          onClick={make}
          testId="join-code-make"
        >
          {busy && <Spinner />} Make a join code
        </GatedButton>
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
  const { field, setField, busy, error, kept, join } = useJoinForm(alive, refresh);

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
        <span>
          {status.deviceName ? `${status.deviceName} is` : "This computer is"} in your home. Its computers appear on the
          Computers page.
        </span>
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

  return (
    <form
      className="home-panel"
      onSubmit={(e) => {
        e.preventDefault();
        join();
      }}
    >
      <p>
        On your owner computer open RI Vidovo, choose <b>Add a computer</b> and make a code. Paste it here. This
        computer must be on the same home network.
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
  const { status, requests, tab: shown, chooseTab, alive, refresh } = useHomeStatus(toast);
  if (!status)
    return (
      <p className="muted home-wait" role="status">
        <Spinner /> Asking ZV on this computer…
      </p>
    );
  // This computer's own failure says nothing of ZV on it: nothing asks to open ZV then.
  if (!status.reachable && status.failure?.ownFailure)
    return (
      <p className="callout warn" role="alert" data-testid="home-failed-here">
        <b>{errorView(status.failure).title}</b> Your home shows here by itself once this computer can ask ZV again.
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

  const tabButton = (which: Tab, label: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={shown === which}
      className={shown === which ? "on" : ""}
      onClick={() => chooseTab(which)}
      data-testid={`home-tab-${which}`}
    >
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
        <AddPanel status={status} requests={requests} alive={alive} refresh={refresh} />
      </div>
      <div role="tabpanel" hidden={shown !== "join"} aria-label="Join your home">
        <JoinPanel status={status} alive={alive} refresh={refresh} />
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
  const count = devices
    ? `${devices.length} ${devices.length === 1 ? "computer" : "computers"} on your account right now`
    : "your computers";
  const footer = (
    <>
      <GatedButton
        reason={null}
        busy={looking}
        className="btn"
        onClick={() => void lookAgain()}
        testId="home-look-again"
      >
        {looking ? <Spinner /> : <RefreshCw size={14} aria-hidden />} Look again
      </GatedButton>
      <button type="button" className="btn primary" onClick={onClose} data-testid="home-done">
        Done
      </button>
    </>
  );
  return (
    <Modal
      open={open}
      onClose={onClose}
      title="Your home"
      subtitle="Add a computer to your home, or join one. Nothing leaves your home network."
      footer={footer}
    >
      <HomeContent />
      <p className="muted small home-note">
        ZV sees {count}. Streaming and files go straight between your computers and never through our servers.
      </p>
    </Modal>
  );
}
