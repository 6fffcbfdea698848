// The welcome dialog's state: whether it is open, which step it shows, when it opens by itself and
// what each way of leaving it does. The dialog renders what this gives it.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { SyntheticEvent } from "react";
import { useNavigate } from "react-router-dom";
import { useApp } from "../kit/toasts-and-dialog";
import { welcomeFinished } from "../../model/signin";
import { addressAsksWelcome, finishWelcome, showWelcome, welcomeOpen } from "../../model/welcome";
import { useModalDialog } from "../kit/modal";

export function useWelcomeDialog() {
  const open = useSyncExternalStore(welcomeOpen.subscribe, welcomeOpen.get);
  const [step, setStep] = useState(0);
  const body = useRef<HTMLDivElement>(null);
  const { openDialog } = useApp();
  const navigate = useNavigate();
  const ref = useModalDialog(open, () => {
    setStep(0);
    body.current?.focus();
  });

  useEffect(() => {
    if (addressAsksWelcome() || !welcomeFinished()) showWelcome();
  }, []);

  // Continue takes its own button away; the keyboard goes on from the step it shows.
  useEffect(() => {
    if (step > 0) body.current?.focus();
  }, [step]);

  return {
    open,
    step,
    /** The dialog element's ref, and its body's, which takes the keyboard on each step. */
    ref,
    body,
    next: () => setStep(1),
    addComputer: () => openDialog({ kind: "add" }),
    skip: finishWelcome,
    // Escape means "done with this": the dialog closes through the flag, and stays finished.
    cancel: (event: SyntheticEvent) => {
      event.preventDefault();
      finishWelcome();
    },
    closed: () => {
      if (welcomeOpen.get()) finishWelcome();
    },
    finish: () => {
      finishWelcome();
      navigate("/");
    },
  };
}
