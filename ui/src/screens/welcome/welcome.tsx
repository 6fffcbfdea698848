// The welcome: shown once, the first time the application runs (and again on request). It lists
// the account's computers with a way to try each, then says the user is ready.
import { useEffect } from "react";
import { Check, CircleCheckBig, MonitorPlay, Plus } from "lucide-react";
import { useApp } from "../kit/toasts-and-dialog";
import { computerAvailability, machineKind, problemHere, type Device, type DeviceProblem } from "../../model/devices";
import { loadKey, useDevices } from "../../model/store";
import { useStreamLaunch } from "../../stream/launch-state";
import { showWelcome } from "../../model/welcome";
import { GatedButton, Spinner } from "../kit/controls";
import { useWelcomeDialog } from "./welcome-hooks";
import { CrossedNetwork, Logo, MachineGlyph } from "../kit/page";
import { WakeButton } from "../kit/wake";

export { showWelcome };

const STEPS = ["Your computers", "Done"] as const;

// The welcome's own words for a list problem; a failure of this computer's own behind one is told
// as the Computers page tells it (problemHere).
const PROBLEM_TEXTS: Partial<Record<DeviceProblem["kind"], string>> = {
  direct_off: "This computer is not in your home yet. Join your home from Add computer and they appear here.",
  direct_down: "ZV is not running on this computer. Open it and they appear here.",
  tailscale_stopped: "Your private network is off. Switch it back on and they appear here.",
};

/** What the welcome says about a computer under its name. */
export function welcomeStatusText(device: Device): string {
  if (device.isThisMachine) return "This computer";
  if (!device.online) return "Offline. It shows up here when it wakes.";
  const view = computerAvailability(device);
  if (view.note && view.state !== "online") return view.note.text;
  if (device.route === "direct") return device.streamIp ? "Online on your home network" : "Online";
  if (device.connection === "peer-relay") return "Online through one of your computers";
  if (device.connection === "direct") return "Online, direct connection";
  return "Online";
}

function TryStreaming({ device }: { device: Device }) {
  const { toast } = useApp();
  const { steps, start } = useStreamLaunch(device, toast);
  const opening = steps !== null;
  return (
    <GatedButton
      reason={null}
      busy={opening}
      className="btn small"
      onClick={() => void start()}
      testId="welcome-try-stream"
    >
      {opening ? (
        <>
          <Spinner /> Opening…
        </>
      ) : (
        <>
          <MonitorPlay size={14} aria-hidden /> Try streaming
        </>
      )}
    </GatedButton>
  );
}

function DeviceRow({ device, devices }: { device: Device; devices: Device[] }) {
  const view = computerAvailability(device);
  let action = null;
  if (device.isThisMachine) {
    if (device.online) action = <span className="chip ok">Ready</span>;
  } else if (!device.online) action = <WakeButton record={device} records={devices} size="sm" />;
  else if (view.stream.show && view.stream.reason === null) action = <TryStreaming device={device} />;
  return (
    <li className="welcome-device gates" aria-label={device.name}>
      <span className="tile small">
        <MachineGlyph kind={machineKind(device)} size={19} />
      </span>
      <span className="welcome-device-names">
        <b>{device.name}</b>
        <span className="muted small">
          {!device.isThisMachine && <span className={device.online ? "dot on" : "dot"} aria-hidden />}{" "}
          {welcomeStatusText(device)}
        </span>
      </span>
      {action}
    </li>
  );
}

function ComputersStep() {
  const { devices, problem } = useDevices();
  useEffect(() => {
    void loadKey("devices");
  }, []);
  let list;
  if (problem) {
    const here = problemHere(problem);
    list = (
      <div className="panel alert" role="alert" data-problem={problem.kind}>
        <CrossedNetwork />
        <div>
          <b>{here ? here.title : "ZV cannot see your computers yet"}</b>
          <p className="muted">
            {here ? here.text : (PROBLEM_TEXTS[problem.kind] ?? "Check your private network and they appear here.")}
          </p>
        </div>
      </div>
    );
  } else if (devices)
    list = (
      <ul className="welcome-devices">
        {devices.map((d) => (
          <DeviceRow key={d.id} device={d} devices={devices} />
        ))}
      </ul>
    );
  else
    list = (
      <p className="muted home-wait" role="status">
        <Spinner /> Looking for your computers…
      </p>
    );
  return (
    <>
      <h2 id="welcome-title">Your computers</h2>
      <p className="muted">
        These computers are in your ZV account. Streaming goes over your home network. Try one to check it works.
      </p>
      {list}
    </>
  );
}

export function WelcomeDialog() {
  const welcome = useWelcomeDialog();
  const { open, step } = welcome;
  return (
    <dialog
      ref={welcome.ref}
      className="modal welcome"
      aria-labelledby={open ? "welcome-title" : undefined}
      onCancel={welcome.cancel}
      onClose={welcome.closed}
      data-testid="welcome"
    >
      {open && (
        <div className="modal-content">
          <div className="welcome-top">
            <Logo size={24} />
            <ol className="welcome-steps">
              {STEPS.map((name, i) => (
                <li
                  key={name}
                  aria-label={`Step ${i + 1} of 2`}
                  aria-current={i === step ? "step" : undefined}
                  className={i === step ? "current" : i < step ? "passed" : ""}
                >
                  <span className="welcome-step-mark">{i < step ? <Check size={12} aria-hidden /> : i + 1}</span>
                  {name}
                </li>
              ))}
            </ol>
            {step === 0 && (
              <button type="button" className="btn small ghost" onClick={welcome.skip} data-testid="welcome-skip">
                Skip for now
              </button>
            )}
          </div>
          <div className="modal-body" ref={welcome.body} tabIndex={-1}>
            {step === 0 ? (
              <ComputersStep />
            ) : (
              <div className="welcome-done">
                <CircleCheckBig size={48} aria-hidden />
                <h2 id="welcome-title">You're ready</h2>
                <p className="muted">
                  Stream opens a computer's screen in its own window. Files, Clipboard and Wake are on the same card.
                </p>
              </div>
            )}
          </div>
          <div className="modal-foot">
            {step === 0 ? (
              <>
                <button type="button" className="btn" onClick={welcome.addComputer} data-testid="welcome-add">
                  <Plus size={14} aria-hidden /> Add another computer
                </button>
                <button type="button" className="btn primary" onClick={welcome.next} data-testid="welcome-continue">
                  Continue
                </button>
              </>
            ) : (
              <button type="button" className="btn primary" onClick={welcome.finish} data-testid="welcome-finish">
                Try streaming
              </button>
            )}
          </div>
        </div>
      )}
    </dialog>
  );
}
