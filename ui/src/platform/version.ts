import { command } from "../ipc/commands";

/** The application's version ("0.1.0"). */
export function getVersion(): Promise<string> {
  return command("plugin:app|version");
}
