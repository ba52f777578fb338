import { describe, expect, it } from "vitest";
import { fakeBridge } from "./fakeBridge";
import {
  checkRecordLimit,
  DEFAULT_RECORD_LIMIT,
  loadRecordLimit,
  RECORD_LIMIT_KEY,
  RECORD_LIMIT_MESSAGE,
  storedRecordLimit,
} from "../src/logs/recordLimit";

describe("the record limit", () => {
  it.each([
    ["1", 1],
    ["1000", 1000],
    ["100000", 100000],
    ["۲۵۰", 250],
    ["٢٥٠", 250],
    ["0050", 50],
    [" 7 ", 7],
  ])("takes %s as %i", (text, value) => expect(checkRecordLimit(text)).toEqual({ ok: true, value }));

  it.each(["", "0", "100001", "99999999999999999999", "-5", "12a", "1.5", "1e3"])("refuses %j", (text) =>
    expect(checkRecordLimit(text)).toEqual({ ok: false, message: RECORD_LIMIT_MESSAGE }),
  );

  it("falls back to the default for nothing, or nothing good, stored", async () => {
    expect(storedRecordLimit("")).toBe(DEFAULT_RECORD_LIMIT);
    expect(storedRecordLimit("0")).toBe(DEFAULT_RECORD_LIMIT);
    expect(storedRecordLimit("500")).toBe(500);
    const fake = fakeBridge();
    expect(await loadRecordLimit(fake.front)).toBe(1000);
    fake.stored.set(RECORD_LIMIT_KEY, "42");
    expect(await loadRecordLimit(fake.front)).toBe(42);
    fake.options.failLoad = true;
    expect(await loadRecordLimit(fake.front)).toBe(1000);
  });
});
