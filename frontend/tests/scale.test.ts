import { describe, expect, it } from "vitest";
import { BOTTOM_ROOM, columnLayout, factorFor, MIN_FACTOR, TITLE_BAR_HEIGHT } from "../src/home/scale";

describe("Home page scale", () => {
  it.each([
    // innerHeight, content bottom (column pixels below the title bar), factor
    [650, 0, (0.87 * 650) / 690],
    [800, 0, 0.87],
    // A short window (or a zoomed one) keeps the texts legible and scrolls.
    [400, 0, MIN_FACTOR],
    [200, 0, MIN_FACTOR],
    // Content that fits keeps the height's factor.
    [650, 560, (0.87 * 650) / 690],
    // Content that would reach past the bottom edge shrinks just enough ...
    [650, 780, (650 - TITLE_BAR_HEIGHT - BOTTOM_ROOM) / 780],
    [1000, 1200, (1000 - TITLE_BAR_HEIGHT - BOTTOM_ROOM) / 1200],
    // ... but never below the least factor.
    [650, 900, MIN_FACTOR],
    [400, 563, MIN_FACTOR],
  ])("at %i px with the content ending at %i px: %f", (height, bottom, factor) => {
    expect(factorFor(height, bottom)).toBeCloseTo(factor, 6);
  });
});

describe("Home column layout", () => {
  it.each([
    // view width, factor -> layout width, side inset
    [350, 0.82, 350, 40],
    [800, 0.87, 500, 40],
    // Zoomed to 200 %: laid out wider than the view, drawn to its width.
    [175, 0.75, 175 / 0.75, 12],
    [300, 0.75, 350, 12],
  ])("%i px wide at %f: %f px with %i px at the sides", (view, factor, width, inset) => {
    expect(columnLayout(view, factor)).toEqual({ width: expect.closeTo(width, 6), inset });
  });
});
