/** Window height at which the Home page's content is drawn at full size. */
export const DESIGN_HEIGHT = 690;
/** The content column is always drawn somewhat smaller than designed. */
export const BASE_FACTOR = 0.87;

export function scaleFor(innerHeight: number): number {
  return Math.min(1, innerHeight / DESIGN_HEIGHT);
}
