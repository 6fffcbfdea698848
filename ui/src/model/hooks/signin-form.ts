// The sign-in screen's state machine: the two fields, the attempt in progress and its channel, and
// what each press and each message of the native side does. The screen renders what this gives it.
import { useEffect, useReducer, useRef, useState } from "react";
import { loadKey } from "../store";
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
} from "../signin";

export const RECHECK_MS = 3000;

/** The form's state and what its controls call; `onSignedIn` runs once, when the sign-in is done. */
export function useSignInForm(onSignedIn: () => void) {
  const [state, dispatch] = useReducer(signInReducer, INITIAL);
  const [emailField, setEmailField] = useState("");
  const [codeField, setCodeField] = useState("");
  const emailInput = useRef<HTMLInputElement>(null);
  const codeInput = useRef<HTMLInputElement>(null);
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

  const submitEmail = () => {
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
    onSignedIn();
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

  return {
    state,
    /** The sentence for the problem the form shows; null when there is none. */
    problem: problemText(state.problem),
    emailField,
    setEmailField,
    emailInput,
    codeField,
    /** Takes what the code field was given; it keeps only what a code can hold. */
    typeCode: (input: string) => setCodeField((previous) => codeFieldValue(previous, input)),
    codeReady: normaliseCode(codeField) !== null,
    codeInput,
    submitEmail,
    submitCode: () => submitCode(codeField),
    resend,
    cancel,
    skip: () => signInGate.skip(),
  };
}

export type SignInForm = ReturnType<typeof useSignInForm>;
