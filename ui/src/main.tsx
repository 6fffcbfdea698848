import "@fontsource-variable/geist";
import "@fontsource-variable/geist-mono";
import "./styles/index.css";
import { createRoot } from "react-dom/client";
import { insideApp } from "./ipc/core";
import { installDragRegions } from "./platform/drag";
import { currentOs } from "./platform/os";
import { Root } from "./app/root";

document.documentElement.setAttribute("data-os", currentOs());
const inside = insideApp();
if (inside) installDragRegions();
const root = document.getElementById("root");
if (root) createRoot(root).render(<Root inside={inside} />);
