// The invisible bridge between the store's facts and the desktop: notifications, the status-bar
// counts, and the events the status-bar menu and deep links send. Also the banner of a stream hosted here.
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { Monitor } from "lucide-react";
import { insideApp } from "../ipc/core";
import { listen, type UnlistenFn } from "../platform/event";
import { useApp } from "../screens/kit/toasts-and-dialog";
import { Tip } from "../screens/kit/controls";
import { notifyDesktop, updateTray } from "../model/desktop";
import { toApiError } from "../model/errors";
import {
  HostingNotifier,
  STOP_EXPLANATION,
  STOP_LABEL,
  hostingShort,
  hostingText,
  scopeLabel,
  approvalHostName,
  type Approval,
} from "../model/facade";
import { facade, usePolled } from "../model/store";

export async function stopHostedStream(): Promise<{ ok: boolean; text: string }> {
  try {
    await facade.stopStream();
    return { ok: true, text: "The stream was stopped." };
  } catch (e) {
    return { ok: false, text: `Could not stop the stream: ${toApiError(e).message}` };
  }
}

const ANNOUNCE_OLDER_THAN_MS = 30_000;

// Lives for the page, not the component, so a second mount announces nothing twice.
const seenApprovals = new Set<string>();
let firstApprovalsHandled = false;
const hostingNotifier = new HostingNotifier();

/** @internal For tests. */
export function resetBridgeMemory(): void {
  seenApprovals.clear();
  firstApprovalsHandled = false;
}

function announceApprovals(items: Approval[], now: number): void {
  for (const item of items) {
    if (seenApprovals.has(item.uid)) continue;
    seenApprovals.add(item.uid);
    const created = Date.parse(item.created_at);
    if (!firstApprovalsHandled && !(now - created <= ANNOUNCE_OLDER_THAN_MS)) continue;
    const name = approvalHostName(item);
    const action = scopeLabel(item.scope, item.endpoint).toLowerCase();
    const body = item.redacted
      ? `${item.caller} wants to ${action}. Answer it on ${name}.`
      : `${item.caller} wants to ${action}: ${item.summary !== "" ? item.summary : item.endpoint}`;
    void notifyDesktop(`Approval needed on ${name}`, body);
  }
  firstApprovalsHandled = true;
}

/** The part of a deep link after "computers/": the computer's id, already decoded by the native side. */
export function deepLinkTarget(payload: unknown): string | null {
  if (typeof payload !== "string") return null;
  const rest = payload.replace(/^\/?(computers)?\/?/, "");
  return rest === "" ? null : rest;
}

export function flashCard(id: string): void {
  const card = document.getElementById(`computer-${id}`);
  if (!card) return;
  card.scrollIntoView?.({ behavior: "smooth", block: "center" });
  card.classList.add("flash");
  setTimeout(() => card.classList.remove("flash"), 1800);
}

export function MenuBarBridge() {
  const devices = usePolled("devices").data;
  const approvals = usePolled("approvals").data;
  const hosting = usePolled("hosting").data;
  const navigate = useNavigate();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;

  useEffect(() => {
    if (approvals) announceApprovals(approvals.items, Date.now());
  }, [approvals]);

  useEffect(() => {
    if (!insideApp()) return;
    const list = devices?.devices ?? [];
    updateTray({
      online: list.filter((d) => d.online).length,
      total: list.length,
      approvals: approvals?.items.length ?? 0,
      streaming: hostingShort(hosting),
    });
  }, [devices, approvals, hosting]);

  useEffect(() => {
    const text = hostingNotifier.step(hosting);
    if (text) void notifyDesktop("RI Vidovo", `${text} Open RI Vidovo from the tray to stop it.`);
  }, [hosting]);

  useEffect(() => {
    if (!insideApp()) return;
    let mounted = true;
    const registered: UnlistenFn[] = [];
    const keep = (pending: Promise<UnlistenFn>) =>
      pending
        .then((off) => (mounted ? registered.push(off) : void off().catch(() => undefined)))
        .catch(() => undefined);
    keep(
      listen("zvstream-open", ({ payload }) => {
        navigateRef.current("/");
        const target = deepLinkTarget(payload);
        if (target !== null) setTimeout(() => flashCard(target), 350);
      }),
    );
    keep(listen("tray-open-approvals", () => navigateRef.current("/approvals")));
    keep(
      listen("tray-stop-stream", async () => {
        const result = await stopHostedStream();
        void notifyDesktop("RI Vidovo", result.text);
      }),
    );
    return () => {
      mounted = false;
      for (const off of registered) off().catch(() => undefined);
    };
  }, []);

  return null;
}

export function HostingBanner() {
  const hosting = usePolled("hosting").data;
  const { toast } = useApp();
  const [stopping, setStopping] = useState(false);
  if (hosting?.active !== true) return null;
  const stop = async () => {
    setStopping(true);
    const result = await stopHostedStream();
    setStopping(false);
    toast(result.text, result.ok ? "ok" : "danger");
  };
  return (
    <div className="pill banner" role="status" aria-live="polite">
      <Monitor size={16} aria-hidden />
      <b>{hostingText(hosting)}</b>
      <Tip text={STOP_EXPLANATION}>
        <button type="button" className="btn small" disabled={stopping} onClick={stop}>
          {STOP_LABEL}
        </button>
      </Tip>
    </div>
  );
}
