import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { removeNative } from "../test/native";
import { accountOf, resp, scriptedNative } from "../test/daemons";
import { daemonRequest, queryString } from "./daemon";
import { resetDeviceModel } from "./devices";
import { errorView } from "./errors";

describe("query strings", () => {
  it("builds query strings, leaving out absent and empty members but keeping null", () => {
    expect(
      queryString([
        ["scale", 0.5],
        ["format", "jpeg"],
        ["display", undefined],
      ]),
    ).toBe("?scale=0.5&format=jpeg");
    expect(
      queryString([
        ["path", "/a b&c"],
        ["x", ""],
        ["n", null],
      ]),
    ).toBe("?path=%2Fa%20b%26c&n=null");
    expect(queryString([])).toBe("");
  });
});

describe("a daemon that does not answer", () => {
  beforeEach(() => resetDeviceModel());
  afterEach(() => removeNative());

  // The same native failure reads as this computer's when the request went to its own daemon, and
  // as the other computer's otherwise; the daemon's own refusals keep their kind either way.
  const REFUSED = "could not connect to zvd (is ZV running on that machine?)";
  it.each([
    [
      "acct.me",
      `unreachable: ${REFUSED}`,
      "local",
      "Cannot reach ZV on this computer",
      "could not connect to zvd (is ZV running on this computer?)",
    ],
    [
      "acct.me",
      "timeout: zvd did not answer in time",
      "local",
      "Cannot reach ZV on this computer",
      "zvd did not answer in time",
    ],
    ["acct.me", "http 500", "error", "Something went wrong", "broke"],
    ["acct.studio", `unreachable: ${REFUSED}`, "unreachable", "Cannot reach ZV on that computer", REFUSED],
    [
      "acct.studio",
      "timeout: zvd did not answer in time",
      "unreachable",
      "Cannot reach ZV on that computer",
      "zvd did not answer in time",
    ],
  ])("%s: %s", async (id, failure, kind, title, message) => {
    const native = scriptedNative();
    native.command("direct_devices", accountOf([{ id: "studio", name: "Studio", os: "linux", lan_address: null }]));
    native.route("GET", "local", "/v1/info", () => resp({ status: 200, json: { os: "Debian 12" } }));
    native.route("GET", "connect:studio", "/v1/info", () => resp({ status: 200, json: { os: "Debian 12" } }));
    const fail = () => {
      if (failure === "http 500") return resp({ status: 500, json: { error: "internal", message: "broke" } });
      throw failure;
    };
    native.route("GET", "local", "/v1/files", fail);
    native.route("GET", "connect:studio", "/v1/files", fail);
    const error = await daemonRequest(id, "GET", "/v1/files").then(
      () => null,
      (e: unknown) => e,
    );
    expect(error).not.toBeNull();
    expect(errorView(error)).toMatchObject({ kind, title, message });
  });
});
