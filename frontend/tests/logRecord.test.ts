import { describe, expect, it } from "vitest";
import { formatLine, parseRecord, solarHijriDate } from "../src/logs/logRecord";

describe("a log line as the Logs page shows it", () => {
  it.each([
    [
      'time="2025-03-01T13:50:30+03:30" level=warning msg="log file created" file=/x/tavrn-app.log',
      "۱۴۰۳/۱۲/۱۱ ۱۳:۵۰:۳۰ [WARNING] log file created file=/x/tavrn-app.log",
    ],
    // The sample's date: 15 December 2024.
    [
      'time="2024-12-15T10:42:03Z" level=info msg="testing dns server" server=192.0.2.53:5353',
      "۱۴۰۳/۰۹/۲۵ ۱۰:۴۲:۰۳ [INFO] testing dns server server=192.0.2.53:5353",
    ],
    // The first day of the year, and the last of a leap year (1403).
    ['time="2025-03-21T00:00:00Z" level=debug msg=nowruz', "۱۴۰۴/۰۱/۰۱ ۰۰:۰۰:۰۰ [DEBUG] nowruz"],
    ['time="2025-03-20T23:59:59-05:00" level=debug msg=eve', "۱۴۰۳/۱۲/۳۰ ۲۳:۵۹:۵۹ [DEBUG] eve"],
    // Fields keep their quotes; a message's escaped quote and backslash are undone.
    [
      'time="2025-03-01T13:50:30Z" level=error msg="error \\"starting\\" c:\\\\x" error="dial: no such file" module=service',
      '۱۴۰۳/۱۲/۱۱ ۱۳:۵۰:۳۰ [ERROR] error "starting" c:\\x error="dial: no such file" module=service',
    ],
    // Escapes of characters one could not see stay written out.
    ['time="2025-03-01T13:50:30Z" level=info msg="a\\u202eb\\nc"', "۱۴۰۳/۱۲/۱۱ ۱۳:۵۰:۳۰ [INFO] a\\u202eb\\nc"],
    // No message: the fields follow the level.
    ['time="2025-03-01T13:50:30Z" level=info module=service', "۱۴۰۳/۱۲/۱۱ ۱۳:۵۰:۳۰ [INFO] module=service"],
    ['time="2025-03-01T13:50:30Z" level=warning msg="سلام دنیا"', "۱۴۰۳/۱۲/۱۱ ۱۳:۵۰:۳۰ [WARNING] سلام دنیا"],
    // Cut short inside a quoted value: what is there.
    ['time="2025-03-01T13:50:30Z" level=info msg="half a mess…', "۱۴۰۳/۱۲/۱۱ ۱۳:۵۰:۳۰ [INFO] half a mess…"],
  ])("%s", (line, shown) => expect(formatLine(line)).toBe(shown));

  it.each([
    "plain text from somewhere",
    "",
    '{"level":"info","msg":"json"}',
    "level=info time=2025-03-01T13:50:30Z msg=swapped",
    'time="yesterday" level=info msg=x',
    'time="2025-03-01T13:50:30Z" level=loud msg=x',
    'time="2025-03-01T13:50:30Z"',
    'time="2025-03-01T13:50:30Z" level=info a b=c',
    "\uFFFD\uFFFD time=",
  ])("a line not in the record form is shown as it is: %s", (line) => {
    expect(parseRecord(line)).toBeNull();
    expect(formatLine(line)).toBe(line);
  });

  it("reads a record's parts", () => {
    expect(parseRecord('time="2025-03-01T13:50:30.5+03:30" level=info msg=x a=1 b="two words"')).toEqual({
      date: [2025, 3, 1],
      time: "13:50:30",
      level: "INFO",
      message: "x",
      fields: ["a=1", 'b="two words"'],
    });
  });

  it("writes the date in the Persian calendar", () => {
    expect(solarHijriDate([2024, 12, 15])).toBe("1403/09/25");
    expect(solarHijriDate([2000, 1, 1])).toBe("1378/10/11");
  });
});
