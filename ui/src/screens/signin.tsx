// The sign-in screen: an e-mail address, then the 6-digit code sent to it; the native side runs
// the sign-in and reports on a channel.
import { useEffect, useReducer, useRef, useState } from "react";
import type { FormEvent } from "react";
import { useNavigate } from "react-router-dom";
import { Loader2 } from "lucide-react";
import { useApp } from "./app";
import { loadKey } from "../model/store";
import {
  INITIAL,
  cancelSignIn,
  codeFieldValue,
  commandProblem,
  normaliseCode,
  normaliseMessage,
  problemText,
  sendSignInCode,
  signInGate,
  signInReducer,
  startSignIn,
} from "../model/signin";
import { triesLeftText } from "../copy/signin";
import { Logo } from "./page";

const RECHECK_MS = 3000;

function Progress({ title, onCancel }: { title: string; onCancel?: () => void }) {
  return (
    <div className="signin-progress" role="status">
      <h1>{title}</h1>
      <p className="muted">One moment.</p>
      <Loader2 className="spin" size={22} aria-hidden />
      {/* Approval by the account can take as long as nobody looks; this is the way back to the form. */}
      {onCancel && (
        <button type="button" className="link" onClick={onCancel} data-testid="signin-cancel">
          Cancel
        </button>
      )}
    </div>
  );
}

export function SignInScreen() {
  const [state, dispatch] = useReducer(signInReducer, INITIAL);
  const [emailField, setEmailField] = useState("");
  const [codeField, setCodeField] = useState("");
  const emailInput = useRef<HTMLInputElement>(null);
  const codeInput = useRef<HTMLInputElement>(null);
  const { openDialog } = useApp();
  const navigate = useNavigate();
  // Each sign-in attempt has its own channel; messages of an earlier attempt are dropped.
  const attempt = useRef(0);
  const channel = useRef<{ close: () => void } | null>(null);

  // Ends the current attempt on this side: its channel closes and its late messages are dropped.
  const endAttempt = () => {
    attempt.current += 1;
    channel.current?.close();
    channel.current = null;
  };

  const start = (email: string) => {
    endAttempt();
    const mine = attempt.current;
    const signIn = startSignIn(email, (raw) => {
      if (mine !== attempt.current) return;
      const message = normaliseMessage(raw);
      if (message) dispatch({ type: "message", message });
    });
    channel.current = signIn.channel;
    signIn.started.catch((e) => {
      if (mine === attempt.current) dispatch({ type: "failed", problem: commandProblem(e) });
    });
  };

  const running = state.screen !== "email" && state.screen !== "done";
  const runningRef = useRef(running);
  runningRef.current = running;

  const cancel = () => {
    endAttempt();
    cancelSignIn();
    dispatch({ type: "change_email" });
  };

  const submitEmail = (event: FormEvent) => {
    event.preventDefault();
    if (state.screen === "sending") return;
    const next = signInReducer(state, { type: "submit_email", text: emailField });
    dispatch({ type: "submit_email", text: emailField });
    if (next.screen === "sending") start(next.email);
  };

  const resend = () => {
    dispatch({ type: "resend" });
    start(state.email);
  };

  const submitCode = (value: string) => {
    const code = normaliseCode(value);
    if (code === null || state.screen !== "code") return;
    dispatch({ type: "submit_code" });
    const mine = attempt.current;
    sendSignInCode(code).catch((e) => {
      if (mine === attempt.current) dispatch({ type: "failed", problem: commandProblem(e) });
    });
  };

  // The code field starts empty for each new code and after each refusal. Each time a form comes
  // back its field has the keyboard: it was disabled meanwhile, which took the focus away.
  useEffect(() => {
    if (state.screen === "code") {
      setCodeField("");
      codeInput.current?.focus();
    } else if (state.screen === "email") emailInput.current?.focus();
  }, [state.screen, state.problem]);

  // Only a change of the field submits: a refused code still in the field must not go out again
  // when the screen returns to the code form.
  useEffect(() => {
    if (state.screen === "code" && normaliseCode(codeField) !== null) submitCode(codeField);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a change of the field submits, not a new submitCode each render
  }, [codeField]);

  useEffect(() => {
    if (state.screen !== "done") return;
    endAttempt();
    signInGate.set("app");
    void loadKey("devices");
    navigate("/");
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, when the screen turns to done
  }, [state.screen]);

  useEffect(() => {
    if (state.screen !== "email") return;
    const timer = setInterval(() => void signInGate.recheck(), RECHECK_MS);
    return () => clearInterval(timer);
  }, [state.screen]);

  useEffect(
    () => () => {
      if (!runningRef.current) return;
      endAttempt();
      cancelSignIn();
    },
    [],
  );

  let body;
  if (state.screen === "sending" && state.resent) body = <Progress title="Sending a new code…" />;
  else if (state.screen === "signing" || state.screen === "done")
    body = <Progress title="Finishing sign-in…" onCancel={state.screen === "signing" ? cancel : undefined} />;
  else if (state.screen === "email" || state.screen === "sending") {
    const sending = state.screen === "sending";
    const text = problemText(state.problem);
    body = (
      <form key="email" onSubmit={submitEmail} noValidate>
        <h1>Sign in to ZV</h1>
        <p className="muted">Enter the email address of your ZV account. We send you a 6-digit code.</p>
        <label className="field">
          <span>Email</span>
          <input
            id="signin-email"
            ref={emailInput}
            name="email"
            type="email"
            inputMode="email"
            autoComplete="email"
            autoCapitalize="off"
            spellCheck={false}
            autoFocus
            placeholder="you@example.com"
            value={emailField}
            disabled={sending}
            aria-invalid={state.problem === "bad_email"}
            onChange={(e) => setEmailField(e.target.value)}
          />
        </label>
        {text && (
          <p className="callout warn" role="alert">
            {text}
          </p>
        )}
        <button id="signin-send" type="submit" className="btn primary large full" disabled={sending}>
          {sending ? (
            <>
              <Loader2 className="spin" size={16} aria-hidden /> Sending…
            </>
          ) : (
            "Send code"
          )}
        </button>
        <div className="links">
          {(state.problem === "unreachable" || state.problem === "not_set_up") && (
            <button type="button" className="link" onClick={() => openDialog({ kind: "add" })}>
              Use a join code instead
            </button>
          )}
          <button type="button" className="link" onClick={() => signInGate.skip()}>
            Not now
          </button>
        </div>
      </form>
    );
  } else {
    const checking = state.screen === "checking";
    const valid = normaliseCode(codeField) !== null;
    const text = problemText(state.problem);
    body = (
      <form
        key="code"
        onSubmit={(e) => {
          e.preventDefault();
          submitCode(codeField);
        }}
        noValidate
      >
        <h1>Check your email</h1>
        <p className="muted">If {state.email} has an ZV account, we sent it a 6-digit code.</p>
        <label className="field">
          <span>Code</span>
          <input
            id="signin-code"
            ref={codeInput}
            name="code"
            className="mono"
            inputMode="numeric"
            autoComplete="one-time-code"
            autoFocus
            placeholder="000000"
            value={codeField}
            disabled={checking}
            aria-invalid={state.problem === "wrong_code"}
            onChange={(e) => setCodeField((previous) => codeFieldValue(previous, e.target.value))}
          />
        </label>
        {text ? (
          <p className="callout warn" role="alert">
            {text}
            {state.problem === "wrong_code" && state.triesLeft !== null ? ` ${triesLeftText(state.triesLeft)}` : ""}
          </p>
        ) : (
          state.resent && <p className="muted">We sent a new code.</p>
        )}
        <button id="signin-continue" type="submit" className="btn primary large full" disabled={!valid || checking}>
          {checking ? "Checking…" : "Continue"}
        </button>
        <div className="links">
          <button type="button" className="link" disabled={checking} onClick={resend}>
            Send a new code
          </button>
          <button type="button" className="link" onClick={cancel}>
            Change email
          </button>
        </div>
      </form>
    );
  }

  return (
    <div className="signin">
      <section className="signin-card glass" aria-label="Sign in">
        <Logo size={26} />
        {body}
      </section>
    </div>
  );
}
