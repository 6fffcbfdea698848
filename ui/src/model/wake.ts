// Waking a computer that is off: through another computer of the account on its network when
// one is there to ask, else with a wake packet sent from this computer.
import { asArray } from "../base/coerce";
import { systemSaid } from "../copy/errors";
import { thisMachineLabel } from "../copy/os";
import { sendWakePacket } from "./desktop";
import type { Device } from "./devices";
import { asSentence, toApiError } from "./errors";
import { facade } from "./store";

const prefix24 = (ip: string) => ip.split(".").slice(0, 3).join(".");

/** The first other online computer with a working daemon on one of the target's /24 networks. */
export function wakePeer(target: Device, records: Device[]): Device | undefined {
  const prefixes = new Set(target.macs.map((e) => prefix24(e.ip)));
  return records.find((d) => {
    if (d.id === target.id || !d.online || d.daemon !== "ok") return false;
    const lan = asArray(d.info?.lan) as { ip?: unknown }[];
    return lan.some((e) => typeof e?.ip === "string" && prefixes.has(prefix24(e.ip)));
  });
}

export async function wakeComputer(target: Device, records: Device[]): Promise<string> {
  const mac = target.macs[0]?.mac;
  if (!mac)
    throw new Error(
      "ZV does not know this computer's network address yet. It learns it the first time the computer is online.",
    );
  const peer = wakePeer(target, records);
  if (peer) {
    await facade.wake(peer.id, mac);
    return `Asked ${peer.name} to wake ${target.name}.`;
  }
  try {
    await sendWakePacket(mac);
  } catch (e) {
    const sent = `Could not send a wake packet from ${thisMachineLabel()}. Check that it is connected to the network ${target.name} is on.`;
    throw new Error(`${sent} ${systemSaid(asSentence(toApiError(e).message))}`);
  }
  return `Sent a wake packet from ${thisMachineLabel()}. It only reaches ${target.name} on the same network.`;
}
