import { afterEach, describe, expect, it } from "vitest";
import { studioRecord } from "../test/daemons";
import { errReply, fakeNative, okReply, removeNative } from "../test/native";
import { wakeComputer, wakePeer } from "./wake";

afterEach(() => removeNative());

const rec = studioRecord;

describe("wake rule", () => {
  const target = rec({
    id: "acct.t",
    name: "Tower",
    online: false,
    macs: [{ ip: "192.168.1.40", mac: "aa:bb:cc:dd:ee:ff" }],
  });
  const me = rec({
    id: "acct.me",
    name: "Desk",
    isThisMachine: true,
    info: { lan: [{ ip: "192.168.1.10", mac: "01" }] },
  });
  const elsewhere = rec({ id: "acct.o", name: "Other", info: { lan: [{ ip: "192.168.2.10", mac: "02" }] } });

  it("asks a computer on the same /24 network, else sends the packet from here", async () => {
    expect(wakePeer(target, [elsewhere, target, me])).toBe(me);
    expect(wakePeer(target, [elsewhere, target, { ...me, daemon: "unreachable" }])).toBeUndefined();

    const { calls } = fakeNative(() => okReply(null));
    expect(await wakeComputer(target, [target, elsewhere])).toBe(
      "Sent a wake packet from this computer. It only reaches Tower on the same network.",
    );
    expect(calls[calls.length - 1]).toMatchObject({ cmd: "wol_send", args: { mac: "aa:bb:cc:dd:ee:ff" } });
    await expect(wakeComputer({ ...target, macs: [] }, [])).rejects.toThrow(
      "ZV does not know this computer's network address yet. It learns it the first time the computer is online.",
    );
  });

  it("says in its own words when this computer cannot send the packet, the system's words after", async () => {
    fakeNative(() => errReply("Network is unreachable"));
    await expect(wakeComputer(target, [target])).rejects.toThrow(
      /^Could not send a wake packet from this computer\. Check that it is connected to the network Tower is on\. The system said: Network is unreachable\.$/,
    );
  });
});
