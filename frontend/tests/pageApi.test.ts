import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { cpp, readApi, typescript } from "../scripts/page-api.mjs";

const declared = () => JSON.parse(readFileSync(new URL("../src/bridge/api.json", import.meta.url), "utf8"));

describe("page API declaration", () => {
  it("reads the declaration the build uses", () => {
    const api = readApi(JSON.stringify(declared()));
    expect(api.service).toBe("FrontService");
    expect(api.toPage).toEqual(["started", "stopped", "error"]);
    expect(api.fromPage).toEqual(["hide"]);
  });

  // Each would give one side code the other cannot match, or none at all.
  it.each([
    ["a second operation of a name", (d: any) => d.operations.push({ name: "Stop", args: [], result: "void" }), /Stop is declared twice/],
    ["an event in both directions", (d: any) => d.events.fromPage.push("started"), /started is declared twice/],
    ["an unknown argument type", (d: any) => (d.operations[1].args[0].type = "text"), /LoadString: argument key: unknown type "text"/],
    ["an unknown result type", (d: any) => (d.operations[0].result = "object"), /GetHomePage: unknown result type/],
    ["void as an argument", (d: any) => (d.operations[1].args[0].type = "void"), /unknown type "void"/],
    ["a name C++ cannot take", (d: any) => (d.operations[0].name = "Get-HomePage"), /"Get-HomePage" is not a valid name/],
    ["an event and an operation of one C++ name", (d: any) => d.events.toPage.push("stop"), /stop and another name both become kStop/],
    ["no events list", (d: any) => delete d.events.toPage, /events.toPage must be a list/],
    // Records come only from the back end: the page has no way to build one.
    ["a record as an argument", (d: any) => (d.operations[1].args[0].type = "LogsView"), /unknown type "LogsView"/],
  ])("refuses %s", (_what, change, message) => {
    const d = declared();
    change(d);
    expect(() => readApi(JSON.stringify(d))).toThrow(message);
  });

  // One operation of each kind the Logs and Settings pages need, as each side is given it.
  const logsApi = () =>
    readApi(
      JSON.stringify({
        service: "FrontService",
        operations: [
          { name: "FollowLogs", args: [{ name: "cursor", type: "string" }, { name: "limit", type: "integer" }], result: "LogsView" },
          { name: "DownloadLogs", args: [], result: "LogsDownload" },
          { name: "Start", args: [{ name: "req", type: "ServiceStartReq" }], result: "void" },
          { name: "GetSettings", args: [], result: "SettingsState" },
          { name: "TakeResume", args: [], result: "ResumeRequest|null" },
        ],
        events: { toPage: [], fromPage: [] },
      }),
    );

  it("gives the bridge a whole number as a number and each record in the page's own type", () => {
    const ts = typescript(logsApi(), "api.json");
    expect(ts).toContain("FollowLogs(cursor: string, limit: number): Promise<LogsView>;");
    expect(ts).toContain("DownloadLogs(): Promise<string>;");
    // Each named type from its own module, once.
    expect(ts).toContain('import type { LogsView } from "../logs/logsView";');
    expect(ts).toContain('import type { ServiceStartReq } from "../state/types";');
    expect(ts).toContain("TakeResume(): Promise<ResumeRequest | null>;");
    expect(ts).toContain('import type { SettingsState, ResumeRequest } from "./settings";');
    expect(ts.match(/import type/g)).toHaveLength(3);
  });

  it("gives C++ a type of its own for the whole number and for each record", () => {
    const header = cpp(logsApi(), "api.json");
    expect(header).toContain("kFollowLogsArgs{Type::String, Type::Integer}");
    expect(header).toContain('kFollowLogs{"FollowLogs", detail::kFollowLogsArgs, Type::LogsView}');
    expect(header).toContain('kDownloadLogs{"DownloadLogs", detail::kDownloadLogsArgs, Type::LogsDownload}');
    expect(header).toContain('kTakeResume{"TakeResume", detail::kTakeResumeArgs, Type::ResumeRequestOrNull}');
  });
});
