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
}: {
  testId: string;
  label: string;
  checked?: boolean;
  onChange?: (event: ChangeEvent<HTMLInputElement>) => void;
}) {
  return (
    <label className="relative inline-flex shrink-0 scale-85 cursor-pointer items-center">
      <input
        type="checkbox"
        data-testid={testId}
        aria-label={label}
        className="peer sr-only"
        {...(checked === undefined ? {} : { checked, onChange })}
      />
      <div
        data-testid={`${testId}-track`}
        className="relative h-6 w-11 rounded-full bg-gray-200 peer-checked:bg-[#da6536] peer-focus:ring-4 peer-focus:ring-blue-300 after:absolute after:start-[2px] after:top-[2px] after:size-5 after:rounded-full after:border after:border-gray-300 after:bg-white after:transition-all after:content-[''] peer-checked:after:translate-x-full peer-checked:after:border-white rtl:peer-checked:after:-translate-x-full dark:bg-gray-700 dark:peer-focus:ring-0"
      />
    </label>
  );
}
