// This computer's permissions that streaming asks for, as the Settings page's rows hold them: the
// microphone's, read again every little while and at each focus, and the local network's.
import { useCallback, useEffect, useRef, useState } from "react";
import { toApiError } from "../model/errors";
import { localNetworkAsked, requestLocalNetwork } from "../model/settings";
import type { Say } from "../model/say";
import { useOnFocus } from "../model/hooks/window-focus";
import { microphoneStatus, openPrivacyPane, requestMicrophone, type MicrophoneState } from "./actions";

export const MICROPHONE_PERIOD_MS = 2500;

/** The microphone permission: null until read; `allow` asks for it, `openPane` shows where to change it. */
export function useMicrophone(toast: Say) {
  const [state, setState] = useState<MicrophoneState | null>(null);
  const [asking, setAsking] = useState(false);
  const live = useRef(true);
  const read = useCallback(() => {
    void microphoneStatus().then((s) => live.current && setState(s));
  }, []);
  useEffect(() => {
    live.current = true;
    read();
    const timer = setInterval(read, MICROPHONE_PERIOD_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [read]);
  useOnFocus(read);

  const allow = async () => {
    setAsking(true);
    try {
      await requestMicrophone();
    } catch (e) {
      toast(toApiError(e).message, "danger");
    } finally {
      setAsking(false);
      read();
    }
  };
  const openPane = () => openPrivacyPane("microphone").catch((e) => toast(toApiError(e).message, "danger"));
  return { state, asking, allow, openPane };
}

/** The local network permission, which nothing can read back: only whether it was asked. */
export function useLocalNetwork(toast: Say) {
  const [asked, setAsked] = useState(localNetworkAsked);
  const ask = async () => {
    try {
      await requestLocalNetwork();
      setAsked(true);
    } catch (e) {
      toast(toApiError(e).message, "danger");
    }
  };
  const openPane = () => openPrivacyPane("local network").catch((e) => toast(toApiError(e).message, "danger"));
  return { asked, ask, openPane };
}
