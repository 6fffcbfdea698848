import { describe, expect, it } from "vitest";
import errorTexts from "../../../config/error_texts.json";
import { LOCAL_TITLES, type LocalCause } from "../copy/errors";
import { ApiError, approvalErrorText, deviceIssue, errorLine, errorView, plainText, toApiError } from "./errors";

describe("toApiError", () => {
  it.each([
    ["not_found: that stream is not running", 0, "not_found", "unreachable", "that stream is not running"],
    ["http_403:approval_denied: no", 403, "approval_denied", "forbidden", "no"],
    ["http_503:: zvd refused the connection (503)", 503, "error", "dependency", "zvd refused the connection (503)"],
    ["http_404: gone", 404, "error", "unavailable", "gone"],
    ["http_500:boom: x", 500, "boom", "error", "x"],
    ["http_423:x: y", 423, "x", "locked", "y"],
    ["http_99:x: y", 0, "http_99", "unreachable", "y"],
    ["unsupported: this command is for Linux", 0, "unsupported", "unavailable", "this command is for Linux"],
    ["unavailable: no bus", 0, "unavailable", "dependency", "no bus"],
    ["relay_only: relay", 0, "relay_only", "relay_only", "relay"],
    ["locked: l", 0, "locked", "locked", "l"],
    ["forbidden: f", 0, "forbidden", "forbidden", "f"],
    ["approval_timeout: t", 0, "approval_timeout", "forbidden", "t"],
    ["permission_required: p", 0, "permission_required", "permission_required", "p"],
    ["bad_request: b", 0, "bad_request", "unreachable", "b"],
    ["Command daemon_call not allowed by ACL", 0, "error", "unreachable", "Command daemon_call not allowed by ACL"],
    ["code:Sub: m", 0, "error", "unreachable", "code:Sub: m"],
    ["code:  two blanks", 0, "code", "unreachable", " two blanks"],
    ["code: first\nsecond\nthird", 0, "code", "unreachable", "first\nsecond\nthird"],
  ])("%j", (text, status, code, kind, message) => {
    const error = toApiError(text, "acct.a");
    expect(error).toBeInstanceOf(ApiError);
    expect(error.name).toBe("ApiError");
    expect([error.status, error.code, error.kind, error.message, error.device]).toEqual([
      status,
      code,
      kind,
      message,
      "acct.a",
    ]);
  });

  it("keeps an ApiError and its device, and describes other values by their text", () => {
    const original = new ApiError(409, "conflict", "taken", "acct.b");
    expect(toApiError(original, "acct.c")).toBe(original);
    expect(toApiError(new Error("timeout: slow")).code).toBe("timeout");
    expect(toApiError({ a: 1 }).message).toBe('{"a":1}');
    expect(toApiError(undefined).message).toBe("undefined");
    expect(toApiError(null).code).toBe("error");
  });

  it("renames the stream host and viewer wherever an error is made", () => {
    expect(toApiError("not_installed: Sunshine is not installed").message).toBe("DU Zozidi host is not installed");
    expect(new ApiError(0, "x", "Moonlight and Sunshine").message).toBe("RI Vidovo and DU Zozidi host");
  });

  it("classifies by code before status", () => {
    expect(new ApiError(404, "permission_required", "m").kind).toBe("permission_required");
    expect(new ApiError(503, "unsupported", "m").kind).toBe("unavailable");
    expect(new ApiError(418, "teapot", "m").kind).toBe("error");
    expect(new ApiError(403, "permission_required", "m", undefined, { pane: "screen" }).pane).toBe("screen");
    expect(new ApiError(403, "x", "m", undefined, { pane: 3 }).pane).toBeNull();
  });
});

describe("error views", () => {
  it.each([
    ["permission_required: allow screen", "That computer needs a permission", "allow screen"],
    ["unavailable: down", "A service that ZV needs on that computer is not reachable", "down"],
    [
      "http_404:x: y",
      "Not available on this device yet",
      "The ZV daemon running on that computer does not support this yet. Update ZV there and it will light up.",
    ],
    ["forbidden: policy says no", "Blocked by that computer's policy", "policy says no"],
    ["locked: x", "That computer is locked", "That computer is locked and refuses new requests until it is unlocked."],
    [
      "relay_only: x",
      "Only a cloud relay path is available",
      "Bulk data never goes through our servers. Bring up a direct path or a peer relay and try again.",
    ],
    ["timeout: slow", "Cannot reach ZV on that computer", "slow"],
    [
      "open: No application is registered as handling this file",
      "Something went wrong on this computer",
      "No application is registered as handling this file",
    ],
    ["http_500:x: broke", "Something went wrong", "broke"],
  ])("%s", (text, title, message) => {
    expect(errorView(text)).toMatchObject({ title, message });
    expect(errorLine(text)).toBe(`${title}. ${message}`);
  });

  // Native failures whose cause is on this computer never read as "cannot reach that computer";
  // those that concern the other computer keep its title.
  it.each([
    [
      "io: this computer has too many open files to connect to zvd (error trying to connect: Too many open files)",
      "local",
      "Too many files are open on this computer",
    ],
    ["local_io: /home/a/report.pdf is a folder", "local", "Something went wrong on this computer"],
    ["spawn: could not start /usr/bin/zv: No such file or directory", "local", "Something went wrong on this computer"],
    [
      "keychain: Couldn't access platform secure storage: Cannot get secret of a locked object. The desktop keyring did not answer (is it locked?).",
      "local",
      "Something went wrong on this computer",
    ],
    [
      "unreachable: zvd's answer was not read: the answer is longer than 8 MiB, the most this request reads",
      "local",
      "This computer did not read the answer",
    ],
    [
      "internal: unexpected answer from zvd: recursion limit exceeded",
      "local",
      "This computer did not read the answer",
    ],
    [
      "failed: the stream viewer's answer is nested more than 127 levels deep",
      "local",
      "This computer did not read the answer",
    ],
    [
      "unreachable: zvd's answer was not read: the answer holds more than 20000 values, the most this request reads",
      "local",
      "This computer did not read the answer",
    ],
    [
      "timeout: the request was not sent: this computer waited for one of its 48 open requests to that computer to end, and none did in time",
      "local",
      "This computer did not send the request",
    ],
    [
      "unreachable: could not reach ZV on this computer (error trying to connect: Connection refused)",
      "local",
      "Cannot reach ZV on this computer",
    ],
    [
      "unreachable: could not connect to zvd (is ZV running on that machine?)",
      "unreachable",
      "Cannot reach ZV on that computer",
    ],
    [
      "internal: unexpected answer from zvd: syntax error while parsing value",
      "unreachable",
      "Cannot reach ZV on that computer",
    ],
    ["timeout: zvd did not answer in time", "unreachable", "Cannot reach ZV on that computer"],
    ["http_500:io: disk full there", "error", "Something went wrong"],
    [
      "http_503:spawn: the host could not start",
      "dependency",
      "A service that ZV needs on that computer is not reachable",
    ],
    [
      "unavailable: RI Vidovo's question does not fit on this screen, so it was not shown and nothing was changed. Try again at a larger screen resolution or a smaller display scale.",
      "local",
      "This computer could not show its question",
    ],
  ])("%s", (text, kind, title) => {
    const message = toApiError(text).message;
    expect(errorView(text)).toEqual({ kind, title, message });
    expect(deviceIssue("acct.a", text).kind).toBe(kind);
  });

  // A request to this computer's own daemon reads as ZV here not answering, unless this computer
  // itself refused the answer or never sent the request.
  it.each([
    ["timeout: zvd did not answer in time", "Cannot reach ZV on this computer"],
    [
      "unreachable: zvd's answer was not read: the answer is longer than 8 MiB, the most this request reads",
      "This computer did not read the answer",
    ],
    [
      "timeout: the request was not sent: this computer waited for one of its 48 open requests to that computer to end, and none did in time",
      "This computer did not send the request",
    ],
  ])("to this computer's own daemon: %s", (text, title) => {
    expect(errorView(toApiError(text, "acct.self", true)).title).toBe(title);
  });

  it("gives the approvals their own texts", () => {
    expect(approvalErrorText(new ApiError(403, "approver_not_registered", "register it"))).toBe("register it");
    expect(approvalErrorText("approve_on_device: decide there")).toBe("decide there");
    expect(approvalErrorText("cancelled: not approved")).toBe("Not approved. Nothing was changed.");
    // A question that could not be shown is no refusal of the person's.
    expect(
      approvalErrorText("unavailable: RI Vidovo's question does not fit on this screen, so it was not shown."),
    ).toBe(
      "This computer could not show its question. RI Vidovo's question does not fit on this screen, so it was not shown.",
    );
    expect(approvalErrorText("http_403:nope: x")).toBe(
      "That computer only lets approvals be decided on the computer itself. Approve it there.",
    );
    expect(approvalErrorText("timeout: slow")).toBe("Cannot reach ZV on that computer. slow");
    expect(approvalErrorText("keychain: Data is not UTF-8 encoded.")).toBe(
      "Something went wrong on this computer. Data is not UTF-8 encoded.",
    );
  });

  it("describes one computer's failure in a fan-out", () => {
    expect(deviceIssue("acct.a", "http_501:x: no")).toEqual({ device: "acct.a", kind: "unavailable", message: "no" });
  });

  // The table the native side makes these texts from (its tests hold each native failure to its
  // row): whatever a row says, with the kind its failures have, reads as this computer's own, under
  // its cause's title.
  it.each(Object.entries(errorTexts.localTexts))("reads the table's %s as this computer's own", (_, row) => {
    const title = LOCAL_TITLES[row.title as LocalCause];
    expect(title).toBeDefined();
    expect(errorView(`${row.kind}: ${row.begins} (and more)`)).toMatchObject({ kind: "local", title });
  });

  it.each(Object.entries(errorTexts.thisComputerWords))("words the table's %s for this computer", (_, row) => {
    expect(toApiError(`${row.kind}: ${row.text}`, "acct.self", true).message).toBe(row.here);
    expect(toApiError(`${row.kind}: ${row.text}`, "acct.other").message).toBe(row.text);
  });
});

describe("plain text of a failure", () => {
  it.each([
    [
      "unreachable: could not reach ZV on this computer (error trying to connect: Connection refused)",
      "Could not reach ZV on this computer.",
      "error trying to connect: Connection refused",
    ],
    ["Network is unreachable", "Network is unreachable.", null],
    ["unreachable: x (a (b) c)", "X.", "a (b) c"],
    ["error: done already!", "Done already!", null],
    ["unreachable: (only a cause)", "(only a cause).", null],
    ["unreachable: stray) end)", "Stray) end).", null],
    ["unreachable: empty ()", "Empty.", null],
  ])("%j", (text, line, cause) => {
    expect(plainText(text)).toEqual({ line, cause });
  });
});
