// The window's toasts and its one dialog slot, which every screen reaches through useApp.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { Check, TriangleAlert } from "lucide-react";

export type ToastTone = "ok" | "danger";

export interface Toast {
  id: number;
  text: string;
  tone: ToastTone;
}

/** The one dialog the window shows at a time. */
export type DialogSlot = { kind: "add" } | { kind: "clipboard" | "screenshot"; device: string } | null;

export const MAX_TOASTS = 4;
export const TOAST_MS: Record<ToastTone, number> = { ok: 4200, danger: 6500 };

interface AppValue {
  toast: (text: string, tone?: ToastTone) => void;
  dialog: DialogSlot;
  openDialog: (slot: NonNullable<DialogSlot>) => void;
  closeDialog: () => void;
}

const AppContext = createContext<AppValue | null>(null);

export function AppProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [dialog, setDialog] = useState<DialogSlot>(null);
  const lastToastId = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const toast = useCallback((text: string, tone: ToastTone = "ok") => {
    const id = ++lastToastId.current;
    setToasts((shown) => [...shown.slice(-(MAX_TOASTS - 1)), { id, text, tone }]);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setToasts((shown) => shown.filter((t) => t.id !== id));
    }, TOAST_MS[tone]);
    timers.current.add(timer);
  }, []);

  const openDialog = useCallback((slot: NonNullable<DialogSlot>) => setDialog(slot), []);
  const closeDialog = useCallback(() => setDialog(null), []);

  const value = useMemo(() => ({ toast, dialog, openDialog, closeDialog }), [toast, dialog, openDialog, closeDialog]);
  return (
    <AppContext.Provider value={value}>
      {children}
      <Toasts toasts={toasts} />
    </AppContext.Provider>
  );
}

function Toasts({ toasts }: { toasts: Toast[] }) {
  return (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={t.tone === "danger" ? "toast danger" : "toast"}>
          {t.tone === "danger" ? <TriangleAlert size={16} aria-hidden /> : <Check size={16} aria-hidden />}
          <span>{t.text}</span>
        </div>
      ))}
    </div>
  );
}

export function useApp(): AppValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp outside AppProvider");
  return value;
}
