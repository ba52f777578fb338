/** Window height at which the Home page's content is drawn at full size. */
export const DESIGN_HEIGHT = 690;
/** The content column is always drawn somewhat smaller than designed. */
export const BASE_FACTOR = 0.87;
/** Room kept between the drawn content and the window's bottom edge when the content has to shrink to fit. */
export const BOTTOM_ROOM = 8;

/**
 * The page's `scale`: the smaller of 1 and innerHeight / 690, and, where the
 * content (its bottom edge `contentBottom` in the column's own pixels) would
 * still reach past the window's bottom edge, just small enough to show all of
 * it (the paid card open with a dynamic IP while running, say).
 */
export function scaleFor(innerHeight: number, contentBottom = 0): number {
  const scale = Math.min(1, innerHeight / DESIGN_HEIGHT);
  if (contentBottom * BASE_FACTOR * scale <= innerHeight - BOTTOM_ROOM) return scale;
  return (innerHeight - BOTTOM_ROOM) / (BASE_FACTOR * contentBottom);
}
