import "@fontsource-variable/geist";
import "@fontsource-variable/geist-mono";
import "./styles/app.css";
import { createRoot } from "react-dom/client";
import { insideApp } from "./ipc/core";
import { installDragRegions } from "./ipc/drag";
import { currentOs } from "./shell/os";
import { Root } from "./shell/root";

document.documentElement.setAttribute("data-os", currentOs());
const inside = insideApp();
if (inside) installDragRegions();
const root = document.getElementById("root");
if (root) createRoot(root).render(<Root inside={inside} />);
