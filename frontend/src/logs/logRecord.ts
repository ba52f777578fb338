// A line of the program's log as the Logs page shows it. The logger writes
//   time="2025-03-01T13:50:30+03:30" level=warning msg="log file created" file=/x/tavrn-app.log
// and the page shows
//   ۱۴۰۳/۱۲/۱۱ ۱۳:۵۰:۳۰ [WARNING] log file created file=/x/tavrn-app.log
// with the date in the Persian calendar. A line not in that form is shown as it is.
import { toPersianDigits } from "../digits";

const LEVELS = new Set(["panic", "fatal", "error", "warning", "info", "debug", "trace"]);
// The writer's local wall-clock time and its offset from UTC.
const TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})$/;

export interface LogRecord {
  /** Year, month and day as written, of the Gregorian calendar. */
  date: [number, number, number];
  /** "13:50:30". */
  time: string;
  level: string;
  message: string;
  /** The other fields as written: "file=/x/tavrn-app.log". */
  fields: string[];
}

interface Pair {
  key: string;
  /** The value as written, quotes included. */
  raw: string;
  value: string;
}

/**
 * The key=value pairs of a line, values bare or quoted with backslash escapes.
 * Of the escapes only \" and \\ are undone: the others stand for characters a
 * reader could not see (bidi controls among them) and stay written out.
 */
function pairs(line: string): Pair[] | null {
  const out: Pair[] = [];
  let i = 0;
  while (i < line.length) {
    if (line[i] === " ") {
      i++;
      continue;
    }
    const eq = line.indexOf("=", i);
    if (eq <= i || /\s/.test(line.slice(i, eq))) return null;
    const key = line.slice(i, eq);
    let j = eq + 1;
    let value = "";
    if (line[j] === '"') {
      j++;
      // A line cut short may leave a quote open: the value runs to the end.
      while (j < line.length && line[j] !== '"') {
        if (line[j] === "\\" && j + 1 < line.length) {
          const next = line[j + 1];
          value += next === '"' || next === "\\" ? next : line.slice(j, j + 2);
          j += 2;
        } else {
          value += line[j++];
        }
      }
      if (j < line.length) j++;
    } else {
      while (j < line.length && line[j] !== " ") value += line[j++];
    }
    out.push({ key, raw: line.slice(i, j), value });
    i = j;
  }
  return out;
}

/** The record a line holds, or null when the line is not in the record form. */
export function parseRecord(line: string): LogRecord | null {
  const all = pairs(line);
  if (!all || all.length < 2 || all[0].key !== "time" || all[1].key !== "level") return null;
  const time = TIME.exec(all[0].value);
  if (!time || !LEVELS.has(all[1].value)) return null;
  const rest = all.slice(2);
  const message = rest[0]?.key === "msg" ? rest.shift()!.value : "";
  return {
    date: [Number(time[1]), Number(time[2]), Number(time[3])],
    time: `${time[4]}:${time[5]}:${time[6]}`,
    level: all[1].value.toUpperCase(),
    message,
    fields: rest.map((p) => p.raw),
  };
}

// Made on first use: the calendar's data is loaded only when the Logs page shows a record.
let persianCalendar: Intl.DateTimeFormat | null | undefined;
function persianFormat(): Intl.DateTimeFormat | null {
  if (persianCalendar === undefined) {
    try {
      const format = new Intl.DateTimeFormat("fa-IR-u-ca-persian-nu-latn", {
        timeZone: "UTC",
        year: "numeric",
        month: "2-digit",
        day: "2-digit",
      });
      persianCalendar = format.resolvedOptions().calendar === "persian" ? format : null;
    } catch {
      persianCalendar = null;
    }
  }
  return persianCalendar;
}

/** "1403/12/11" for 2025-03-01; the Gregorian date where the engine has no Persian calendar. */
export function solarHijriDate([year, month, day]: [number, number, number]): string {
  const pad = (n: number, width = 2) => String(n).padStart(width, "0");
  const format = persianFormat();
  if (format) {
    // Noon, so that no zone rule can move the day.
    const parts = format.formatToParts(Date.UTC(year, month - 1, day, 12));
    const part = (type: string) => parts.find((p) => p.type === type)?.value ?? "";
    const [y, m, d] = [part("year"), part("month"), part("day")];
    if (/^\d+$/.test(y + m + d)) return `${y}/${m}/${d}`;
  }
  return `${pad(year, 4)}/${pad(month)}/${pad(day)}`;
}

/** The line as the page shows it. */
export function formatLine(line: string): string {
  const record = parseRecord(line);
  if (!record) return line;
  const when = toPersianDigits(`${solarHijriDate(record.date)} ${record.time}`);
  return [when, `[${record.level}]`, record.message, ...record.fields].filter((part) => part !== "").join(" ");
}
