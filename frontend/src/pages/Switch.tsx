import type { ChangeEvent } from "react";

/**
 * A sliding switch over a check box that is hidden from view but keeps the
 * focus. The knob starts at the track's starting edge (the right one in a
 * right-to-left row) and slides by its own width when on.
 */
export function Switch({
  testId,
  label,
  checked,
  onChange,
  unavailable,
}: {
  testId: string;
  label: string;
  checked?: boolean;
  onChange?: (event: ChangeEvent<HTMLInputElement>) => void;
  /**
   * Why the switch cannot be used, told to screen readers: it is drawn
   * dimmed and takes neither focus nor clicks.
   */
  unavailable?: string;
}) {
  const reasonId = `${testId}-reason`;
  return (
    <label
      className={`relative inline-flex shrink-0 scale-85 items-center ${unavailable ? "cursor-not-allowed" : "cursor-pointer"}`}
    >
      <input
        type="checkbox"
        data-testid={testId}
        aria-label={label}
        className="peer sr-only"
        {...(unavailable ? { disabled: true, "aria-describedby": reasonId } : {})}
        {...(checked === undefined ? {} : { checked, onChange })}
      />
      {unavailable && (
        <span id={reasonId} className="sr-only">
          {unavailable}
        </span>
      )}
      <div
        data-testid={`${testId}-track`}
        className={[
          "relative h-6 w-11 rounded-full bg-gray-200 peer-checked:bg-[#da6536] peer-focus:ring-4 peer-focus:ring-blue-300",
          "after:absolute after:start-[2px] after:top-[2px] after:size-5 after:rounded-full after:border after:border-gray-300 after:bg-white after:transition-all after:content-['']",
          "peer-checked:after:translate-x-full peer-checked:after:border-white rtl:peer-checked:after:-translate-x-full",
          // The dark scheme keeps a focus ring for the keyboard, in a lighter blue that shows on its dark track.
          "dark:bg-gray-700 dark:peer-focus:ring-0 dark:peer-focus-visible:ring-4 dark:peer-focus-visible:ring-blue-300",
          "motion-reduce:after:transition-none",
          // Under forced colours: an outlined track, filled with the highlight colour when on.
          "forced-colors:border forced-colors:border-[CanvasText] forced-colors:bg-[Canvas] forced-colors:[forced-color-adjust:none] forced-colors:after:bg-[CanvasText]",
          "forced-colors:peer-checked:bg-[Highlight] forced-colors:peer-checked:after:bg-[HighlightText]",
        ].join(" ")}
      />
    </label>
  );
}
