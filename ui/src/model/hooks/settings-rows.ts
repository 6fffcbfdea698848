// What the Settings page's rows of this computer and its About section hold: each reads its value
// from the native side, changes it, and tells a failure through the toast its caller hands in.
import { useCallback, useEffect, useRef, useState } from "react";
import { toApiError } from "../errors";
import {
  appVersion,
  enableStreaming,
  loginItemOn,
  readSetupStatus,
  setLoginItem,
  viewerEnv,
  type SetupStatus,
  type ViewerEnv,
} from "../settings";
import type { Say } from "../say";
import { useOnFocus } from "./window-focus";

/** Open at login: `on` is null until read; a change that fails goes back to what it was. */
export function useLoginItem(toast: Say) {
  const [on, setOn] = useState<boolean | null>(null);
  const [writing, setWriting] = useState(false);
  useEffect(() => {
    let live = true;
    void loginItemOn().then((value) => live && setOn(value));
    return () => {
      live = false;
    };
  }, []);
  const change = async (next: boolean) => {
    const before = on;
    setOn(next);
    setWriting(true);
    try {
      await setLoginItem(next);
    } catch (e) {
      setOn(before);
      toast(`Could not change open at login: ${toApiError(e).message}`, "danger");
    } finally {
      setWriting(false);
    }
  };
  return { on, writing, change };
}

/** Streaming's setup on this computer: read at the start and at each focus, and turned on by `enable`. */
export function useStreamingSetup(toast: Say) {
  const [status, setStatus] = useState<SetupStatus | null>(null);
  const [working, setWorking] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const enabling = useRef(false);
  // A read that started before enabling began must not overwrite what enabling reports.
  const reads = useRef(0);

  const read = useCallback(async () => {
    if (enabling.current) return;
    const mine = ++reads.current;
    const next = await readSetupStatus();
    if (mine === reads.current && !enabling.current) setStatus(next);
  }, []);

  useEffect(() => {
    void read();
  }, [read]);
  useOnFocus(read);

  const enable = async () => {
    if (enabling.current) return;
    enabling.current = true;
    reads.current++;
    setWorking(true);
    setFailure(null);
    setNote(null);
    const outcome = await enableStreaming();
    if (outcome.status) setStatus(outcome.status);
    if (outcome.ok) {
      setNote(outcome.note);
      toast("Streaming is on", "ok");
    } else if (outcome.failure !== null) setFailure(outcome.failure);
    enabling.current = false;
    setWorking(false);
    void read();
  };

  return { status, working, failure, note, read, enable };
}

/** What the About section tells of this build: its version and the stream viewer it found. */
export function useAboutFacts() {
  const [version, setVersion] = useState<string | null>(null);
  const [viewer, setViewer] = useState<ViewerEnv | null>(null);
  useEffect(() => {
    let live = true;
    void appVersion().then((v) => live && setVersion(v));
    void viewerEnv().then((env) => live && setViewer(env));
    return () => {
      live = false;
    };
  }, []);
  return { version, viewer };
}
