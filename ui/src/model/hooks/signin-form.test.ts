import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deliver } from "../../ipc/core";
import { errReply, fakeNative, okReply, removeNative, settle, type Call } from "../../test/native";
import { signInGate } from "../signin";
import { RECHECK_MS, useSignInForm } from "./signin-form";

afterEach(() => {
  cleanup();
  removeNative();
  signInGate.reset();
  vi.useRealTimers();
});

const channelOf = (call: Call) => String(call.args.onEvent).replace("__CHANNEL__:", "");
const starts = (calls: Call[]) => calls.filter((c) => c.cmd === "login_start");
const count = (calls: Call[], cmd: string) => calls.filter((c) => c.cmd === cmd).length;

async function send(channel: string, index: number, message: object) {
  await act(async () => deliver("channel", channel, index, JSON.stringify(message)));
}

/** The form with `email` submitted, its attempt started. */
async function submitted(email = "a@b.co", answer: (call: Call) => unknown = () => okReply(null)) {
  const native = fakeNative(answer);
  const onSignedIn = vi.fn();
  const view = renderHook(() => useSignInForm(onSignedIn));
  act(() => view.result.current.setEmailField(email));
  act(() => view.result.current.submitEmail());
  await act(settle);
  return { ...native, ...view, onSignedIn };
}

describe("the sign-in form", () => {
  it("drops the messages of an attempt a resend replaced, and finishes once on the new one", async () => {
    const { calls, result, onSignedIn } = await submitted();
    const one = channelOf(starts(calls)[0]);
    await send(one, 0, { event: "code_needed" });
    expect(result.current.state.screen).toBe("code");

    act(() => result.current.resend());
    await act(settle);
    expect(starts(calls).map((c) => c.args.email)).toEqual(["a@b.co", "a@b.co"]);
    await send(one, 1, { event: "signed_in" });
    expect(result.current.state).toMatchObject({ screen: "sending", resent: true });

    const two = channelOf(starts(calls)[1]);
    await send(two, 0, { event: "code_needed" });
    act(() => result.current.typeCode("654321"));
    await act(settle);
    expect(calls.filter((c) => c.cmd === "login_code").map((c) => c.args)).toEqual([{ code: "654321" }]);
    await send(two, 1, { event: "signed_in" });
    expect(signInGate.get()).toBe("app");
    expect(onSignedIn).toHaveBeenCalledTimes(1);
  });

  it("shows the problem of a refused start, and drops the refusal of an attempt already left", async () => {
    const refused = await submitted("a@b.co", (call) =>
      call.cmd === "login_start" ? errReply("not_found: no zv") : okReply(null),
    );
    expect(refused.result.current.state).toMatchObject({ screen: "email", email: "a@b.co", problem: "no_zv" });
    expect(refused.result.current.problem).not.toBeNull();
    cleanup();

    let refuse: (reply: string) => void = () => undefined;
    const left = await submitted("a@b.co", (call) =>
      call.cmd === "login_start" ? new Promise((resolve) => (refuse = resolve)) : okReply(null),
    );
    act(() => left.result.current.cancel());
    await act(async () => refuse(errReply("not_found: no zv")));
    await act(settle);
    expect(left.result.current.state).toMatchObject({ screen: "email", problem: null });
  });

  it("stops the sign-in when the screen goes away during an attempt, and not from the address form", async () => {
    const running = await submitted();
    running.unmount();
    expect(count(running.calls, "login_cancel")).toBe(1);

    const idle = fakeNative();
    renderHook(() => useSignInForm(() => undefined)).unmount();
    expect(count(idle.calls, "login_cancel")).toBe(0);
  });

  it("asks again whether this computer joined while the address form shows, and only then", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { calls, result } = await submitted("bad address", () =>
      okReply({ status: 200, json: { device_status: "signed_out" } }),
    );
    signInGate.set("login");
    expect(result.current.state.problem).toBe("bad_email");
    await act(async () => {
      vi.advanceTimersByTime(RECHECK_MS);
      await settle();
    });
    expect(count(calls, "account_call")).toBe(1);

    act(() => result.current.setEmailField("a@b.co"));
    act(() => result.current.submitEmail());
    await act(async () => {
      vi.advanceTimersByTime(RECHECK_MS * 3);
      await settle();
    });
    expect(result.current.state.screen).toBe("sending");
    expect(count(calls, "account_call")).toBe(1);
  });
});
