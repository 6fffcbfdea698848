import { StrictMode, useEffect, useLayoutEffect, useMemo, useRef, useSyncExternalStore, type RefObject } from "react";
import { HashRouter, NavLink, Navigate, Route, Routes, useLocation } from "react-router-dom";
import { LayoutGrid, Monitor, Settings, ShieldCheck } from "lucide-react";
import { DRAG_REGION_ATTRIBUTE } from "../platform/drag";
import { signInGate } from "../model/signin";
import { useDevices, usePolled } from "../model/store";
import { ApprovalsPage } from "../screens/approvals/approvals";
import { HostingBanner, MenuBarBridge } from "./bridge";
import { ComputerPage } from "./computer";
import { ComputersPage } from "../screens/computers/computers";
import { StreamDock } from "../screens/stream-controls/stream-controls";
import { COMPUTER_ROUTE } from "../screens/kit/routes";
import { listenStreamEvents } from "../stream/store";
import { DialogHost } from "./dialogs";
import { SettingsPage } from "../screens/settings/settings";
import { SignInScreen } from "../screens/signin/signin";
import { WelcomeDialog } from "../screens/welcome/welcome";
import { AppProvider } from "../screens/kit/toasts-and-dialog";
import { ThemeProvider } from "../screens/kit/theme";
import { Tip } from "../screens/kit/controls";
import { useKeyboardAcrossPages } from "../screens/kit/focus";
import { ambientPicture } from "./ambient";

const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "" };

/** What a plain browser shows: the page needs the application around it. */
export function OutsideApp() {
  return (
    <div className="outside">
      <Monitor size={40} aria-hidden />
      <h1>Open RI Vidovo from the desktop app</h1>
      <p>This page only works inside RI Vidovo on your computer.</p>
    </div>
  );
}

function onResize(changed: () => void): () => void {
  window.addEventListener("resize", changed);
  return () => window.removeEventListener("resize", changed);
}

// The viewport's size as one text, so that a resize that changes nothing draws nothing.
const viewportSize = () => `${window.innerWidth}x${window.innerHeight}`;

const styleValue = (property: string) => getComputedStyle(document.documentElement).getPropertyValue(property).trim();

/** Three large blurred circles in the accent colours, behind everything, drawn again when the window's size changes. */
function Ambient() {
  const size = useSyncExternalStore(onResize, viewportSize);
  const picture = useMemo(() => {
    const [width, height] = size.split("x").map(Number);
    return ambientPicture(width, height, styleValue);
  }, [size]);
  return <div className="ambient" aria-hidden style={picture ? { backgroundImage: `url(${picture})` } : undefined} />;
}

export function reachableText(devices: { online: boolean }[] | undefined): string {
  if (!devices) return "Looking for your computers";
  if (devices.length === 0) return "No computers found";
  const online = devices.filter((d) => d.online).length;
  return `${online} of ${devices.length} ${devices.length === 1 ? "computer" : "computers"} online`;
}

export function Sidebar() {
  const item = ({ isActive }: { isActive: boolean }) => (isActive ? "nav-item active" : "nav-item");
  const { devices } = useDevices();
  const waiting = usePolled("approvals").data?.items.length ?? 0;
  const anyOnline = (devices ?? []).some((d) => d.online);
  return (
    <aside className="sidebar glass" aria-label="Primary">
      <div className="brand" {...dragRegion}>
        <span className="logo" role="img" aria-label="ZV">
          Z<span className="accent">V</span>
        </span>
        <span className="brand-word">Zaduzu</span>
      </div>
      <nav className="nav">
        <NavLink to="/" end className={item}>
          <LayoutGrid size={18} aria-hidden />
          <span className="label">Computers</span>
        </NavLink>
        <NavLink to="/approvals" className={item}>
          <ShieldCheck size={18} aria-hidden />
          <span className="label">Approvals</span>
          {waiting > 0 && (
            <span className="badge" aria-label={`${waiting} waiting for you`}>
              {waiting}
            </span>
          )}
        </NavLink>
      </nav>
      <div className="sidebar-foot">
        <NavLink to="/settings" className={item}>
          <Settings size={18} aria-hidden />
          <span className="label">Settings</span>
        </NavLink>
        <Tip text="Computers reachable on your private network">
          <p className="reach">
            <span className={anyOnline ? "dot on" : "dot"} aria-hidden />
            <span className="label">{reachableText(devices)}</span>
          </p>
        </Tip>
      </div>
    </aside>
  );
}

/**
 * The window's column scrolls for every page, so a new page would open where the last one was left,
 * its top out of view: each page, a tab of a computer too, opens at its top. Before it is painted, so
 * that it never shows scrolled.
 */
function useTopOfEachPage(main: RefObject<HTMLElement>): void {
  const { pathname } = useLocation();
  useLayoutEffect(() => {
    main.current?.scrollTo({ top: 0, left: 0 });
  }, [main, pathname]);
}

/**
 * The application below the providers: the sign-in screen or the frame with the page chosen by
 * route, as the gate decides. The bridge and the dialogs stay mounted whatever the gate says.
 */
export function AppRoot() {
  const gate = useSyncExternalStore(signInGate.subscribe, signInGate.get);
  const main = useRef<HTMLElement>(null);
  useTopOfEachPage(main);
  useKeyboardAcrossPages();
  useEffect(() => {
    // The gate decides once per page load, however often React mounts this root.
    void signInGate.start();
    listenStreamEvents();
  }, []);
  return (
    <>
      <Ambient />
      <MenuBarBridge />
      <DialogHost />
      {gate === "login" && <SignInScreen />}
      {gate === "app" && (
        <div className="app">
          <Sidebar />
          <main className="main" ref={main}>
            <HostingBanner />
            <Routes>
              <Route path="/" element={<ComputersPage />} />
              <Route path={COMPUTER_ROUTE} element={<ComputerPage />} />
              <Route path="/approvals" element={<ApprovalsPage />} />
              <Route path="/settings" element={<SettingsPage />} />
              <Route path="*" element={<Navigate to="/" replace />} />
            </Routes>
          </main>
          <StreamDock />
          <WelcomeDialog />
        </div>
      )}
    </>
  );
}

/** Everything the page renders into its root element. */
export function Root({ inside }: { inside: boolean }) {
  return (
    <StrictMode>
      {inside ? (
        <ThemeProvider>
          <HashRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
            <AppProvider>
              <AppRoot />
            </AppProvider>
          </HashRouter>
        </ThemeProvider>
      ) : (
        <OutsideApp />
      )}
    </StrictMode>
  );
}
