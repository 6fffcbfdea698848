// The Settings page: who this computer is signed in as and its approver key, the theme, open at
// login and streaming, and what this build is. Every value lives in the native side or in local
// storage; the page keeps only what it shows, and each read fails alone into its "unknown" form.
import { useState } from "react";
import type { ReactNode } from "react";
import { Check, ChevronDown, ChevronRight, Copy, Monitor, Moon, ShieldCheck, Sun } from "lucide-react";
import { useApp } from "../kit/toasts-and-dialog";
import { currentOs, type OsKey } from "../../platform/os";
import { useTheme, type ThemePref } from "../kit/theme";
import { nonEmptyText } from "../../base/coerce";
import { copy, thisMachineLabel, thisMachineLabelCap } from "../../copy/os";
import { copyText } from "../../platform/clipboard";
import type { Device } from "../../model/devices";
import { boldPieces, LABEL_MAX, streamingRow, type ChipTone, type RegistrationState } from "../../model/settings";
import { useAboutFacts, useLoginItem, useStreamingSetup } from "../../model/hooks/settings-rows";
import { useApproverKey, type ApproverKey } from "../../model/hooks/approver-key";
import { useLocalNetwork, useMicrophone } from "../../stream/permissions";
import { useDevices } from "../../model/store";
import { showWelcome } from "../../model/welcome";
import { ChoiceGroup, Spinner, Switch, whileBusy } from "../kit/controls";
import { useCopiedMark } from "../kit/dialog-hooks";
import { useFocusPlace } from "../kit/focus";
import { PageHeader } from "../kit/page";
import { OpenSourceSection } from "./notices";

// ---- pieces ----------------------------------------------------------------------------------------

/** One line of the page: a title, an optional muted description and the controls on the right. */
export function SettingsRow({
  title,
  description,
  children,
  testId,
}: {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  testId?: string;
}) {
  return (
    <div className="settings-row" data-testid={testId}>
      <div className="settings-text">
        <div className="settings-title">{title}</div>
        {description !== undefined && <div className="muted selectable settings-desc">{description}</div>}
      </div>
      {children !== undefined && <div className="settings-control">{children}</div>}
    </div>
  );
}

export const COPIED_MS = 1600;

/** Copies `text`; says "Copied" only after the clipboard took it, and stays quiet when it did not. */
export function CopyButton({ text, label, testId }: { text: string; label: string; testId?: string }) {
  const copied = useCopiedMark(COPIED_MS);
  const press = () => {
    copyText(text).then(copied.mark, () => undefined);
  };
  return (
    <button type="button" className="btn small" onClick={press} data-testid={testId}>
      {copied.on ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
      {copied.on ? "Copied" : label}
    </button>
  );
}

function Chip({ tone, children }: { tone: ChipTone; children: ReactNode }) {
  return <span className={tone === "plain" ? "chip" : `chip ${tone}`}>{children}</span>;
}

function Section({ id, title, children }: { id: string; title: ReactNode; children: ReactNode }) {
  return (
    <section className="panel settings-section" aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      {children}
    </section>
  );
}

// ---- account and the approver key ---------------------------------------------------------------
// What the approver panels do is useApproverKey's (model/hooks/approver-key.ts); these only render it.

const REGISTRATION_VIEW: Record<RegistrationState, { text: () => string; chip: string; tone: ChipTone }> = {
  registered: { text: () => copy().approverRegistered, chip: "Registered", tone: "ok" },
  missing: {
    text: () => "Not registered. Run the command above on that computer.",
    chip: "Not registered",
    tone: "warn",
  },
  unknown: { text: () => "Could not read that computer's approver list.", chip: "Unknown", tone: "plain" },
  checking: { text: () => "Checking…", chip: "Checking", tone: "plain" },
};

function KeyBlock({ approver }: { approver: ApproverKey }) {
  const { identity, keyError } = approver;
  const c = copy();
  return (
    <div className="settings-block">
      <div className="panel-head">
        <h3>{c.approverTitle}</h3>
        {identity && <Chip tone="ok">Key ready</Chip>}
      </div>
      <p className="muted">
        {boldPieces(c.approverLead).map((p, i) => (p.bold ? <b key={i}>{p.text}</b> : <span key={i}>{p.text}</span>))}
      </p>
      {keyError !== null ? (
        <p className="callout warn" role="alert" data-testid="settings-key-error">
          Could not open the key: {keyError}
        </p>
      ) : !identity ? (
        <p className="row muted" role="status">
          <Spinner /> Making your key…
        </p>
      ) : (
        <>
          <SettingsRow title="Public key" description={`Fingerprint ${identity.fingerprint}. ${c.approverPrivate}`}>
            <CopyButton text={identity.pubkey} label="Copy key" testId="settings-copy-key" />
          </SettingsRow>
          <pre className="code-box selectable" role="textbox" aria-readonly="true" aria-label="Public key">
            {identity.pubkey}
          </pre>
          <SettingsRow title="Name on the other computer" description="Shown in that computer's list of approver keys.">
            <input
              className="text-input"
              aria-label="Key label"
              maxLength={LABEL_MAX}
              value={approver.label}
              onChange={(e) => approver.editLabel(e.target.value)}
              data-testid="settings-key-label"
            />
          </SettingsRow>
          <h4>Run this once on each computer</h4>
          <div className="row">
            <pre
              className="code-box selectable grow"
              role="textbox"
              aria-readonly="true"
              aria-label="Command"
              data-testid="settings-command"
            >
              {approver.commandText}
            </pre>
            <CopyButton text={approver.commandText} label="Copy command" testId="settings-copy-command" />
          </div>
          <p className="muted small">
            Only a person at that computer can add a key, so no other device can add one remotely. Over SSH is fine,
            because then it runs there.
          </p>
        </>
      )}
    </div>
  );
}

function RegistrationsBlock({ approver }: { approver: ApproverKey }) {
  const { targets } = approver;
  return (
    <div className="settings-block">
      <div className="panel-head">
        <h3>Where this key is registered</h3>
        <button type="button" className="btn small" onClick={approver.recheck} data-testid="settings-recheck">
          Re-check
        </button>
      </div>
      <p className="muted">Each computer keeps its own list of keys it accepts.</p>
      {targets.length === 0 ? (
        <p className="muted">No other computer is reachable right now.</p>
      ) : (
        <ul className="registration-list">
          {targets.map(({ device, state }) => {
            const view = REGISTRATION_VIEW[state];
            return (
              <li key={device.id} data-testid="settings-registration">
                <b>{device.name}</b>
                <span className="muted grow">{view.text()}</span>
                <Chip tone={view.tone}>
                  {state === "registered" && <ShieldCheck size={12} aria-hidden />}
                  {view.chip}
                </Chip>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

// Replace key, its "Yes, replace it" and their Cancel stand in one place: the keyboard goes from
// one to the next as they replace each other, and back to Replace key once the question is answered.
const REPLACE_PLACE = "settings-replace";

function ThisComputerBlock({ approver, self }: { approver: ApproverKey; self: Device | undefined }) {
  const { busy, output, zv } = approver;
  const replaceKey = useFocusPlace<HTMLButtonElement>(REPLACE_PLACE);
  const replaceConfirm = useFocusPlace<HTMLButtonElement>(REPLACE_PLACE);
  const replaceCancel = useFocusPlace<HTMLButtonElement>(REPLACE_PLACE, []);
  return (
    <div className="settings-block">
      <h3>On this computer</h3>
      <SettingsRow
        title={`Register on ${self?.name || "this computer"}`}
        description={
          zv
            ? "Adds this key to this computer's own list. Needed only if another ZV app should approve requests that arrive at this computer."
            : "The zv command line tool was not found on this computer."
        }
      >
        <button
          type="button"
          className="btn small"
          {...whileBusy(busy === "register", busy !== null || !zv || approver.label.trim() === "")}
          onClick={() => {
            if (busy === null) void approver.register();
          }}
          data-testid="settings-register-here"
        >
          {busy === "register" && <Spinner />} Register here
        </button>
      </SettingsRow>
      {output && (
        <pre
          className={output.ok ? "code-box selectable" : "code-box selectable bad"}
          data-testid="settings-register-output"
        >
          {output.output}
        </pre>
      )}
      <SettingsRow title="Make a new key" description={copy().approverNewKey}>
        {approver.confirming ? (
          <>
            <button
              ref={replaceConfirm}
              type="button"
              className="btn small danger-outline"
              disabled={busy !== null}
              onClick={approver.replace}
              data-testid="settings-replace-confirm"
            >
              Yes, replace it
            </button>
            <button
              ref={replaceCancel}
              type="button"
              className="btn small"
              onClick={approver.cancelReplace}
              data-testid="settings-replace-cancel"
            >
              Cancel
            </button>
          </>
        ) : (
          <button
            ref={replaceKey}
            type="button"
            className="btn small"
            {...whileBusy(busy === "replace", busy !== null)}
            onClick={() => {
              if (busy === null) approver.askReplace();
            }}
            data-testid="settings-replace-key"
          >
            {busy === "replace" && <Spinner />} Replace key
          </button>
        )}
      </SettingsRow>
    </div>
  );
}

function ApproverPanels({ devices, self }: { devices: Device[] | undefined; self: Device | undefined }) {
  const { toast } = useApp();
  const approver = useApproverKey(devices, toast);
  return (
    <div className="approver-panels">
      <KeyBlock approver={approver} />
      {approver.identity && (
        <>
          <RegistrationsBlock approver={approver} />
          <ThisComputerBlock approver={approver} self={self} />
        </>
      )}
    </div>
  );
}

function AccountSection() {
  const { devices, loading } = useDevices();
  const [open, setOpen] = useState(false);
  const self = devices?.find((d) => d.isThisMachine);
  const owner = nonEmptyText(self?.info?.owner);
  const caller = nonEmptyText(self?.info?.caller);
  return (
    <Section id="settings-account" title="Account">
      {owner !== null && self ? (
        <SettingsRow
          title="Signed in as"
          description={`${thisMachineLabelCap()} is ${self.name}. Your other computers must be signed in as the same account to talk to it.`}
        >
          <b className="selectable">{owner}</b>
        </SettingsRow>
      ) : (
        <SettingsRow
          title="Signed in as"
          description={
            loading
              ? "Looking…"
              : `ZV is not answering on ${thisMachineLabel()}, so it cannot tell who you are signed in as yet.`
          }
        >
          <span className="muted">Unknown</span>
        </SettingsRow>
      )}
      {caller !== null && caller !== self?.name && (
        <SettingsRow title="Name your other computers see" description="Shown in their lists of who asked.">
          <span className="mono-plain selectable">{caller}</span>
        </SettingsRow>
      )}
      <div className="settings-disclosure">
        <button
          type="button"
          className="disclosure"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
          data-testid="settings-approver-toggle"
        >
          {open ? <ChevronDown size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}
          <span className="settings-title">Approver key</span>
        </button>
        <p className="muted">
          The key that lets {thisMachineLabel()} approve requests that arrive at your other computers.
        </p>
        {open && <ApproverPanels devices={devices} self={self} />}
      </div>
    </Section>
  );
}

// ---- appearance ----------------------------------------------------------------------------------

const THEMES: { pref: ThemePref; label: string; icon: ReactNode }[] = [
  { pref: "light", label: "Light", icon: <Sun size={14} aria-hidden /> },
  { pref: "dark", label: "Dark", icon: <Moon size={14} aria-hidden /> },
  { pref: "system", label: "System", icon: <Monitor size={14} aria-hidden /> },
];

function AppearanceSection() {
  const { pref, setPref } = useTheme();
  return (
    <Section id="settings-appearance" title="Appearance">
      <SettingsRow title="Theme" description="System follows your computer's light or dark setting.">
        <ChoiceGroup
          className="segmented"
          label="Theme"
          value={pref}
          onChoose={setPref}
          choices={THEMES.map((t) => ({
            value: t.pref,
            label: (
              <>
                {t.icon} {t.label}
              </>
            ),
            testId: `settings-theme-${t.pref}`,
          }))}
        />
      </SettingsRow>
    </Section>
  );
}

// ---- this computer --------------------------------------------------------------------------------

function LoginRow() {
  const { toast } = useApp();
  const { on, writing, change } = useLoginItem(toast);
  return (
    <SettingsRow title="Open at login" description={copy().startAtLoginDesc}>
      <Switch
        on={on === true}
        onChange={change}
        label="Open RI Vidovo at login"
        disabled={on === null || writing}
        testId="settings-login-switch"
      />
    </SettingsRow>
  );
}

export function StreamingSetupRow({ os }: { os: OsKey }) {
  const { toast } = useApp();
  const { status, working, failure, note, read, enable } = useStreamingSetup(toast);
  const row = streamingRow(status, os, working, failure, note);
  if (!row) return null;
  return (
    <SettingsRow
      title="Streaming"
      testId="settings-streaming"
      description={
        <>
          {row.description}
          {row.note !== null && <span className="mono-plain settings-note">{row.note}</span>}
        </>
      }
    >
      <Chip tone={row.chip.tone}>
        {row.chip.spinner && <Spinner size={12} />}
        {row.chip.text}
      </Chip>
      {row.action && (
        <button
          type="button"
          className={row.action.kind === "check" ? "btn small" : "btn small primary"}
          onClick={row.action.kind === "check" ? () => void read() : enable}
          data-testid="settings-streaming-action"
        >
          {row.action.label}
        </button>
      )}
    </SettingsRow>
  );
}

export function MicrophoneRow() {
  const { toast } = useApp();
  const { state, asking, allow, openPane } = useMicrophone(toast);
  const denied = state === "denied";
  return (
    <SettingsRow
      title="Microphone"
      description={
        denied
          ? copy().allowDenied("RI Vidovo")
          : "Only asked when you turn the microphone on in the stream controls. You can allow it ahead of time here."
      }
    >
      {state === "granted" ? (
        <Chip tone="ok">
          <Check size={12} aria-hidden /> Allowed
        </Chip>
      ) : denied ? (
        <Chip tone="danger">Not allowed</Chip>
      ) : (
        <Chip tone="plain">Not asked yet</Chip>
      )}
      {denied ? (
        <button type="button" className="btn small" onClick={openPane}>
          Open System Settings
        </button>
      ) : (
        state !== "granted" && (
          <button type="button" className="btn small" disabled={asking} onClick={allow}>
            {asking && <Spinner />} Allow
          </button>
        )
      )}
    </SettingsRow>
  );
}

export function LocalNetworkRow() {
  const { toast } = useApp();
  const { asked, ask, openPane } = useLocalNetwork(toast);
  return (
    <SettingsRow
      title="Local network"
      description="macOS asks before an app can reach other computers on your network. RI Vidovo needs this to find and stream them. macOS does not let apps read the answer, so there is no status here."
    >
      {asked && <Chip tone="plain">Asked</Chip>}
      <button type="button" className="btn small" onClick={ask}>
        {asked ? "Ask again" : "Allow"}
      </button>
      {asked && (
        <button type="button" className="btn small" onClick={openPane}>
          Open System Settings
        </button>
      )}
    </SettingsRow>
  );
}

function ThisComputerSection() {
  const os = currentOs();
  return (
    <Section id="settings-this-computer" title={thisMachineLabelCap()}>
      <LoginRow />
      {os !== "macos" && <StreamingSetupRow os={os} />}
      {os === "macos" && (
        <>
          <MicrophoneRow />
          <LocalNetworkRow />
        </>
      )}
    </Section>
  );
}

// ---- about ------------------------------------------------------------------------------------------

function AboutSection() {
  const { version, viewer } = useAboutFacts();
  return (
    <section className="panel settings-section" aria-label="About">
      <div className="about-head">
        <img src="./favicon.svg" width={44} height={44} alt="" />
        <div className="grow">
          <h2>{version === null ? "RI Vidovo" : `RI Vidovo ${version}`}</h2>
          <p className="muted">Stream your computers, send files and clipboard, and approve requests.</p>
        </div>
        <button type="button" className="btn small" onClick={showWelcome} data-testid="settings-show-welcome">
          Show the welcome again
        </button>
      </div>
      <h3>Stream viewer</h3>
      {viewer?.installed ? (
        <SettingsRow
          title="The stream viewer is installed"
          testId="settings-viewer"
          description={
            <>
              Using <span className="mono-plain">{viewer.path}</span>.
            </>
          }
        >
          <Chip tone="ok">Ready</Chip>
        </SettingsRow>
      ) : (
        <SettingsRow
          title="The stream viewer is not part of this build yet"
          testId="settings-viewer"
          description={
            <>
              RI Vidovo looks for <span className="mono-plain">zv-stream-view</span> beside the application (in
              zv-stream, next to its executable).
            </>
          }
        />
      )}
      <OpenSourceSection />
    </section>
  );
}

// ---- the page ---------------------------------------------------------------------------------------

export function SettingsPage() {
  return (
    <div className="page settings">
      <PageHeader title="Settings" subtitle="Your account, how it looks, and this computer." />
      <AccountSection />
      <AppearanceSection />
      <ThisComputerSection />
      <AboutSection />
    </div>
  );
}
