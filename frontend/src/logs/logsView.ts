// What the back end answers to the Logs page's reads, as the page keeps it.

/** A stretch of the program's log: records oldest first, and where the next look goes on. */
export interface LogsView {
  lines: string[];
  /** Opaque; "" while there is no log file. */
  cursor: string;
  /** The lines replace what is shown rather than follow it. */
  reset: boolean;
}

/** The back end's answer ({Lines, Cursor, Reset}) as a view; anything else reads as nothing new. */
export function toLogsView(raw: unknown): LogsView {
  const record = (raw ?? {}) as Record<string, unknown>;
  const lines = Array.isArray(record.Lines) ? record.Lines.filter((l): l is string => typeof l === "string") : [];
  return {
    lines,
    cursor: typeof record.Cursor === "string" ? record.Cursor : "",
    reset: record.Reset === true,
  };
}

/** The path of the copy the back end made, "" when it made none. */
export function toDownloadedPath(raw: unknown): string {
  const path = (raw as { Path?: unknown } | null)?.Path;
  return typeof path === "string" ? path : "";
}

export interface ShownLine {
  /** Stable while the line is shown. */
  id: number;
  text: string;
}

/**
 * The lines shown after a look: replaced on a reset, otherwise the new ones
 * appended; in both cases only the newest `limit` stay.
 */
export function nextLines(shown: ShownLine[], view: LogsView, limit: number, nextId: () => number): ShownLine[] {
  const added = view.lines.map((text) => ({ id: nextId(), text }));
  if (view.reset) return added.slice(-limit);
  if (added.length === 0) return shown;
  return [...shown, ...added].slice(-limit);
}
