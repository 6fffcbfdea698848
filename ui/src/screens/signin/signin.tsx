// The sign-in screen: an e-mail address, then the 6-digit code sent to it; the native side runs
// the sign-in and reports on a channel. What each press and each message does is useSignInForm's
// (model/hooks/signin-form.ts); this file only renders it.
import { useNavigate } from "react-router-dom";
import { Loader2 } from "lucide-react";
import { useApp } from "../kit/toasts-and-dialog";
import { useSignInForm, type SignInForm } from "../../model/hooks/signin-form";
import { triesLeftText } from "../../copy/signin";
import { Logo } from "../kit/page";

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

function EmailForm({ form, onJoinCode }: { form: SignInForm; onJoinCode: () => void }) {
  const { state, problem } = form;
  const sending = state.screen === "sending";
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        form.submitEmail();
      }}
      noValidate
    >
      <h1>Sign in to ZV</h1>
      <p className="muted">Enter the email address of your ZV account. We send you a 6-digit code.</p>
      <label className="field">
        <span>Email</span>
        <input
          id="signin-email"
          ref={form.emailInput}
          name="email"
          type="email"
          inputMode="email"
          autoComplete="email"
          autoCapitalize="off"
          spellCheck={false}
          autoFocus
          placeholder="you@example.com"
          value={form.emailField}
          disabled={sending}
          aria-invalid={state.problem === "bad_email"}
          onChange={(e) => form.setEmailField(e.target.value)}
        />
      </label>
      {problem && (
        <p className="callout warn" role="alert">
          {problem}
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
          <button type="button" className="link" onClick={onJoinCode}>
            Use a join code instead
          </button>
        )}
        <button type="button" className="link" onClick={form.skip}>
          Not now
        </button>
      </div>
    </form>
  );
}

function CodeForm({ form }: { form: SignInForm }) {
  const { state, problem } = form;
  const checking = state.screen === "checking";
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        form.submitCode();
      }}
      noValidate
    >
      <h1>Check your email</h1>
      <p className="muted">If {state.email} has an ZV account, we sent it a 6-digit code.</p>
      <label className="field">
        <span>Code</span>
        <input
          id="signin-code"
          ref={form.codeInput}
          name="code"
          className="mono"
          inputMode="numeric"
          autoComplete="one-time-code"
          autoFocus
          placeholder="000000"
          value={form.codeField}
          disabled={checking}
          aria-invalid={state.problem === "wrong_code"}
          onChange={(e) => form.typeCode(e.target.value)}
        />
      </label>
      {problem ? (
        <p className="callout warn" role="alert">
          {problem}
          {state.problem === "wrong_code" && state.triesLeft !== null ? ` ${triesLeftText(state.triesLeft)}` : ""}
        </p>
      ) : (
        state.resent && <p className="muted">We sent a new code.</p>
      )}
      <button
        id="signin-continue"
        type="submit"
        className="btn primary large full"
        disabled={!form.codeReady || checking}
      >
        {checking ? "Checking…" : "Continue"}
      </button>
      <div className="links">
        <button type="button" className="link" disabled={checking} onClick={form.resend}>
          Send a new code
        </button>
        <button type="button" className="link" onClick={form.cancel}>
          Change email
        </button>
      </div>
    </form>
  );
}

export function SignInScreen() {
  const { openDialog } = useApp();
  const navigate = useNavigate();
  const form = useSignInForm(() => navigate("/"));
  const { screen, resent } = form.state;

  let body;
  if (screen === "sending" && resent) body = <Progress title="Sending a new code…" />;
  else if (screen === "signing" || screen === "done")
    body = <Progress title="Finishing sign-in…" onCancel={screen === "signing" ? form.cancel : undefined} />;
  else if (screen === "email" || screen === "sending")
    body = <EmailForm form={form} onJoinCode={() => openDialog({ kind: "add" })} />;
  else body = <CodeForm form={form} />;

  return (
    <div className="signin">
      <section className="signin-card glass" aria-label="Sign in">
        <Logo size={26} />
        {body}
      </section>
    </div>
  );
}
