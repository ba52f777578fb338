/** Window height at which the Home page's content is drawn at full size. */
export const DESIGN_HEIGHT = 690;
/** The content column is always drawn somewhat smaller than designed. */
export const BASE_FACTOR = 0.87;
/** Room kept between the drawn content and the window's bottom edge when the content has to shrink to fit. */
export const BOTTOM_ROOM = 8;
/**
 * The least the content is drawn at: its 12 px texts stay at 9 px or more.
 * Below that, in a short window or at a high zoom, the page scrolls instead.
 */
export const MIN_FACTOR = 0.75;
/** The title bar's height: the content starts below it, so nothing clickable lies under the bar. */
export const TITLE_BAR_HEIGHT = 40;
/** Narrower than this (a zoomed window), the column is laid out wider and drawn to the window's width. */
export const DESIGN_WIDTH = 350;
/** The column's widest layout. */
export const MAX_WIDTH = 500;

/**
 * The factor the content column is drawn at: 0.87 times the smaller of 1 and
 * innerHeight / 690; where the content (its bottom edge `contentBottom` in the
 * column's own pixels, measured from below the title bar) would still reach
 * past the window's bottom edge, just small enough to show all of it; never
 * less than MIN_FACTOR.
 */
export function factorFor(innerHeight: number, contentBottom = 0): number {
  const byHeight = BASE_FACTOR * Math.min(1, innerHeight / DESIGN_HEIGHT);
  const room = innerHeight - TITLE_BAR_HEIGHT - BOTTOM_ROOM;
  const fit = contentBottom > 0 ? room / contentBottom : Infinity;
  return Math.max(MIN_FACTOR, Math.min(byHeight, fit));
}

/**
 * The column's layout: its width in its own pixels and its side inset. From
 * 350 px up it is the window's width (at most 500) with 40 px at the sides;
 * narrower, it is laid out as wide as the drawn column can be, with less inset,
 * so that a zoomed page keeps its controls side by side and grows instead.
 */
export function columnLayout(viewWidth: number, factor: number): { width: number; inset: number } {
  if (viewWidth >= DESIGN_WIDTH) return { width: Math.min(MAX_WIDTH, viewWidth), inset: 40 };
  return { width: Math.min(DESIGN_WIDTH, viewWidth / factor), inset: 12 };
}
