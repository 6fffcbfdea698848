import { StrictMode } from "react";
import { HashRouter, NavLink, Navigate, Route, Routes } from "react-router-dom";
import { LayoutGrid, Monitor, Settings, ShieldCheck } from "lucide-react";
import { DRAG_REGION_ATTRIBUTE } from "../ipc/drag";
import { AppProvider } from "./app";
import { ThemeProvider } from "./theme";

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

function Ambient() {
  return (
    <div className="ambient" aria-hidden>
      <span />
      <span />
      <span />
    </div>
  );
}

export function Sidebar() {
  const item = ({ isActive }: { isActive: boolean }) => (isActive ? "nav-item active" : "nav-item");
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
        </NavLink>
      </nav>
      <div className="sidebar-foot">
        <NavLink to="/settings" className={item}>
          <Settings size={18} aria-hidden />
          <span className="label">Settings</span>
        </NavLink>
      </div>
    </aside>
  );
}

/** The application below the providers: the frame with the page chosen by route. */
export function AppRoot() {
  return (
    <>
      <Ambient />
      <div className="app">
        <Sidebar />
        <main className="main">
          <Routes>
            <Route path="/" element={null} />
            <Route path="/computers/:id/:tab?" element={null} />
            <Route path="/approvals" element={null} />
            <Route path="/settings" element={null} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </main>
      </div>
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
