import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it } from "vitest";
import { deliver } from "../../ipc/core";
import { fakeNative, okReply, removeNative, settle } from "../../test/native";
import { AppProvider } from "../kit/toasts-and-dialog";
import { signInGate } from "../../model/signin";
import { SignInScreen } from "./signin";

afterEach(() => {
  cleanup();
  removeNative();
  signInGate.reset();
});

function mount() {
  const native = fakeNative(() => okReply(null));
  render(
    <MemoryRouter>
      <AppProvider>
        <SignInScreen />
      </AppProvider>
    </MemoryRouter>,
  );
  return native;
}

const channelOf = (args: Record<string, unknown>) => String(args.onEvent).replace("__CHANNEL__:", "");
const send = async (channel: string, index: number, message: object) => {
  await act(async () => deliver("channel", channel, index, JSON.stringify(message)));
};

// Signs in as a@b.co up to the point where the account has to approve this computer.
async function waitingForApproval() {
  const { calls } = mount();
  fireEvent.change(screen.getByLabelText("Email"), { target: { value: "a@b.co" } });
  fireEvent.click(screen.getByRole("button", { name: "Send code" }));
  await act(settle);
  const channel = channelOf(calls.find((c) => c.cmd === "login_start")!.args);
  await send(channel, 0, { event: "waiting_for_approval" });
  return { calls, channel };
}

describe("sign-in screen", () => {
  it("sends the address normalised, takes a pasted code at once, and drops an earlier attempt's messages", async () => {
    const { calls } = mount();
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "  Ann@Example.com " } });
    fireEvent.click(screen.getByRole("button", { name: "Send code" }));
    await act(settle);
    const first = calls.find((c) => c.cmd === "login_start")!;
    expect(first.args.email).toBe("ann@example.com");
    const one = channelOf(first.args);

    await send(one, 0, { event: "code_needed" });
    expect(screen.getByRole("heading").textContent).toBe("Check your email");
    fireEvent.change(screen.getByLabelText("Code"), { target: { value: "123 456" } });
    await act(settle);
    expect(calls.filter((c) => c.cmd === "login_code").map((c) => c.args)).toEqual([{ code: "123456" }]);

    await send(one, 1, { event: "code_rejected", tries_left: 1 });
    expect(screen.getByRole("alert").textContent).toBe("That code is not right. Check it and try again. 1 try left.");

    fireEvent.click(screen.getByRole("button", { name: "Change email" }));
    await act(settle);
    expect(calls.some((c) => c.cmd === "login_cancel")).toBe(true);
    await send(one, 2, { event: "signed_in" });
    expect(screen.getByRole("heading").textContent).toBe("Sign in to ZV");
  });

  it("refuses a bad address without calling the native side", async () => {
    const { calls } = mount();
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "a@b" } });
    fireEvent.click(screen.getByRole("button", { name: "Send code" }));
    await act(settle);
    expect(screen.getByRole("alert").textContent).toBe("That does not look like an email address.");
    expect(calls.some((c) => c.cmd === "login_start")).toBe(false);
  });

  it("waits for approval with a way out, then opens the application", async () => {
    const { channel } = await waitingForApproval();
    expect(screen.getByRole("heading").textContent).toBe("Finishing sign-in…");
    expect(screen.getByRole("button", { name: "Cancel" })).toBeTruthy();
    await send(channel, 1, { event: "approved" });
    expect(signInGate.get()).toBe("app");
  });

  it("leaves the wait for approval by Cancel: the sign-in stops, the form is back with the address, a late approval is dropped", async () => {
    const { calls, channel } = await waitingForApproval();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await act(settle);
    expect(calls.filter((c) => c.cmd === "login_cancel")).toHaveLength(1);
    expect(screen.getByRole("heading").textContent).toBe("Sign in to ZV");
    expect((screen.getByLabelText("Email") as HTMLInputElement).value).toBe("a@b.co");
    await send(channel, 1, { event: "approved" });
    expect(signInGate.get()).not.toBe("app");
    expect(screen.getByRole("heading").textContent).toBe("Sign in to ZV");
  });

  // The button pressed to send the address is taken away with its form: the keyboard goes on in the
  // field the next step asks for, and comes back to it after each refusal.
  it("gives the keyboard to the code field once the code is sent, and back after a wrong code", async () => {
    const { calls } = mount();
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "a@b.co" } });
    const sendButton = screen.getByRole("button", { name: "Send code" });
    sendButton.focus();
    fireEvent.click(sendButton);
    await act(settle);
    const channel = channelOf(calls.find((c) => c.cmd === "login_start")!.args);
    await send(channel, 0, { event: "code_needed" });
    const code = screen.getByLabelText("Code");
    expect(document.activeElement).toBe(code);

    fireEvent.change(code, { target: { value: "111111" } });
    await act(settle);
    (document.activeElement as HTMLElement).blur();
    await send(channel, 1, { event: "code_rejected", tries_left: 2 });
    expect(document.activeElement).toBe(screen.getByLabelText("Code"));

    await send(channel, 2, { event: "expired" });
    expect(document.activeElement).toBe(screen.getByLabelText("Email"));
  });
});
