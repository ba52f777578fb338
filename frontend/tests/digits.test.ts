import { describe, expect, it } from "vitest";
import { digitsOnly, hasNonAsciiDigits, toLatinDigits, toPersianDigits } from "../src/digits";

describe("digits of three scripts", () => {
  it.each([
    ["۱۲۳۰", "1230"],
    ["١٢٣٠", "1230"],
    ["۱2٣", "123"],
    ["https://a.test/u/۴۲", "https://a.test/u/42"],
  ])("%s reads as %s", (typed, latin) => expect(toLatinDigits(typed)).toBe(latin));

  it("writes numbers in Persian digits", () => expect(toPersianDigits("1:30")).toBe("۱:۳۰"));

  it.each([
    ["https://a.test/u/42", false],
    ["https://a.test/u/۴۲", true],
    ["https://a.test/u/٤٢", true],
    // Other scripts' digits are no ASCII digits either.
    ["https://a.test/u/४२", true],
    ["", false],
  ])("%s holds digits outside ASCII: %s", (link, found) => expect(hasNonAsciiDigits(link)).toBe(found));

  it("keeps only the digits", () => expect(digitsOnly("1a۲ ٣-")).toBe("1۲٣"));
});
