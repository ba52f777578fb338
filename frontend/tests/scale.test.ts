import { describe, expect, it } from "vitest";
import { BASE_FACTOR, BOTTOM_ROOM, scaleFor } from "../src/home/scale";

describe("Home page scale", () => {
  it.each([
    // innerHeight, content bottom (column pixels), scale
    [650, 0, 650 / 690],
    [400, 0, 400 / 690],
    [800, 0, 1],
    // Content that fits keeps the height's scale.
    [650, 610, 650 / 690],
    [400, 563, 400 / 690],
    // Content that would reach past the bottom edge shrinks just enough.
    [650, 803, (650 - BOTTOM_ROOM) / (BASE_FACTOR * 803)],
    [400, 803, (400 - BOTTOM_ROOM) / (BASE_FACTOR * 803)],
    [1000, 1200, (1000 - BOTTOM_ROOM) / (BASE_FACTOR * 1200)],
  ])("at %i px with the content ending at %i px: %f", (height, bottom, scale) => {
    expect(scaleFor(height, bottom)).toBeCloseTo(scale, 6);
    expect(bottom * BASE_FACTOR * scaleFor(height, bottom)).toBeLessThanOrEqual(height - BOTTOM_ROOM + 1e-9);
  });
});
