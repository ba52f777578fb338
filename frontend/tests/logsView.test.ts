import { describe, expect, it } from "vitest";
import { nextLines, toDownloadedPath, toLogsView, type ShownLine } from "../src/logs/logsView";

const counter = (start = 1) => {
  let n = start;
  return () => n++;
};
const texts = (lines: ShownLine[]) => lines.map((l) => l.text);

describe("the Logs page's lines", () => {
  it("reads the back end's answer, and nothing from anything else", () => {
    expect(toLogsView({ Lines: ["a", "b"], Cursor: "c1", Reset: true })).toEqual({ lines: ["a", "b"], cursor: "c1", reset: true });
    expect(toLogsView(null)).toEqual({ lines: [], cursor: "", reset: false });
    expect(toLogsView({ Lines: ["a", 3, null], Cursor: 7 })).toEqual({ lines: ["a"], cursor: "", reset: false });
    expect(toDownloadedPath({ Path: "/home/u/Downloads/x.txt" })).toBe("/home/u/Downloads/x.txt");
    expect(toDownloadedPath({ Path: "" })).toBe("");
    expect(toDownloadedPath(null)).toBe("");
  });

  it("appends what follows and keeps only the newest up to the limit", () => {
    const id = counter();
    let shown = nextLines([], { lines: ["a", "b", "c"], cursor: "1", reset: true }, 4, id);
    expect(texts(shown)).toEqual(["a", "b", "c"]);
    const before = shown;
    expect(nextLines(shown, { lines: [], cursor: "1", reset: false }, 4, id)).toBe(before);
    shown = nextLines(shown, { lines: ["d", "e"], cursor: "2", reset: false }, 4, id);
    expect(texts(shown)).toEqual(["b", "c", "d", "e"]);
    // Lines kept keep their ids; new ones get new ones.
    expect(shown.map((l) => l.id)).toEqual([2, 3, 4, 5]);
  });

  it("replaces everything on a reset, within the limit", () => {
    const id = counter();
    const shown = nextLines([], { lines: ["a", "b"], cursor: "1", reset: true }, 10, id);
    expect(texts(nextLines(shown, { lines: ["x", "y", "z"], cursor: "2", reset: true }, 2, id))).toEqual(["y", "z"]);
    expect(nextLines(shown, { lines: [], cursor: "", reset: true }, 2, id)).toEqual([]);
  });
});
