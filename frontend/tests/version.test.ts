import { describe, expect, it } from "vitest";
import { updateModeFor } from "../src/home/version";

describe("update check against 1.1.0", () => {
  it.each([
    ["1.2.0", "Required"],
    ["1.10.0", "Required"],
    ["10.0.0", "Required"],
    ["1.1.0-beta", "Required"],
    ["1.1.0", null],
    ["1.1", null],
    ["1.0.9", null],
    ["", null],
  ])("min_version %j -> %s", (min, expected) => {
    expect(updateModeFor({ min_version: min, current_version: "" }, "1.1.0")).toBe(expected);
  });

  it.each([
    ["1.0.0", "1.2.0", "Optional"],
    ["", "1.1.1", "Optional"],
    ["1.0.0", "1.1.0", null],
    ["1.2.0", "1.3.0", "Required"],
  ])("min %j, current %j -> %s", (min, current, expected) => {
    expect(updateModeFor({ min_version: min, current_version: current }, "1.1.0")).toBe(expected);
  });
});
