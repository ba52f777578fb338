// Turns the page's API (src/bridge/api.json) into the two sides' code: the
// bridge's TypeScript names and types, and the C++ header the front service's
// operation table is checked against. Run by CMake (both outputs) and before
// the UI is built or tested (the TypeScript alone):
//
//   node scripts/page-api.mjs [--api FILE] [--ts FILE] [--cpp FILE]
//
// Without --ts or --cpp it writes src/bridge/api.gen.ts. A declaration that
// does not fit the rules below fails with a message and writes nothing.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");

// What may cross the bridge: each type as the bridge hands it to the page
// (TypeScript, with the module its named type comes from) and as C++ knows it.
const TYPES = {
  string: { ts: "string", cpp: "String" },
  "string|null": { ts: "string | null", cpp: "StringOrNull" },
  boolean: { ts: "boolean", cpp: "Boolean" },
  // A whole number; the operation brings it into its own range.
  integer: { ts: "number", cpp: "Integer" },
  ServiceStartReq: { ts: "ServiceStartReq", from: "../state/types", cpp: "ServiceStartReq" },
  // The page reads the record through its own model (remoteConfig.ts).
  RemoteConfigType: { ts: "unknown", cpp: "RemoteConfigType" },
};
// Records only the back end sends. The bridge reads each into the page's
// own shape, which is the TypeScript named here.
const RECORDS = {
  // {Lines, Cursor, Reset}
  LogsView: { ts: "LogsView", from: "../logs/logsView", cpp: "LogsView" },
  // {Path}: the bridge hands on the path, "" when no copy was made.
  LogsDownload: { ts: "string", cpp: "LogsDownload" },
  // {ShowNotifications, StartAtSignIn, ProtectOnStart, DebugOutput}: booleans.
  SettingsState: { ts: "SettingsState", from: "./settings", cpp: "SettingsState" },
  // {IpMode, TavrinMode} as in ServiceStartReq, or null.
  "ResumeRequest|null": { ts: "ResumeRequest | null", named: "ResumeRequest", from: "./settings", cpp: "ResumeRequestOrNull" },
};
const RESULTS = { ...TYPES, ...RECORDS, void: { ts: "void", cpp: "Void" } };

function fail(message) {
  throw new Error(`page API: ${message}`);
}

function parseArgs(argv) {
  const options = { api: join(root, "src/bridge/api.json") };
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, value] = [argv[i], argv[i + 1]];
    if (!["--api", "--ts", "--cpp"].includes(flag) || value === undefined) {
      fail(`usage: page-api.mjs [--api FILE] [--ts FILE] [--cpp FILE] (got ${argv.join(" ")})`);
    }
    options[flag.slice(2)] = value;
  }
  if (!options.ts && !options.cpp) options.ts = join(root, "src/bridge/api.gen.ts");
  return options;
}

// Checks the declaration and returns it in the form the writers use.
export function readApi(text) {
  const api = JSON.parse(text);
  const ident = (what, name, pattern) => {
    if (typeof name !== "string" || !pattern.test(name)) fail(`${what} ${JSON.stringify(name)} is not a valid name`);
    return name;
  };
  const service = ident("service", api.service, /^[A-Z][A-Za-z0-9]*$/);
  if (!Array.isArray(api.operations) || api.operations.length === 0) fail("no operations");
  const seen = new Set();
  const once = (what, name) => {
    if (seen.has(name)) fail(`${what} ${name} is declared twice`);
    seen.add(name);
  };
  const operations = api.operations.map((op) => {
    const name = ident("operation", op.name, /^[A-Z][A-Za-z0-9]*$/);
    once("operation", name);
    if (!Array.isArray(op.args)) fail(`${name}: args must be a list`);
    const args = op.args.map((arg) => {
      const argName = ident(`${name}: argument`, arg.name, /^[a-z][A-Za-z0-9]*$/);
      if (!Object.hasOwn(TYPES, arg.type)) fail(`${name}: argument ${argName}: unknown type ${JSON.stringify(arg.type)}`);
      return { name: argName, type: arg.type };
    });
    if (!Object.hasOwn(RESULTS, op.result)) fail(`${name}: unknown result type ${JSON.stringify(op.result)}`);
    if (op.doc !== undefined && typeof op.doc !== "string") fail(`${name}: doc must be a text`);
    return { name, doc: op.doc, args, result: op.result };
  });
  const events = (list, direction) => {
    if (!Array.isArray(list)) fail(`events.${direction} must be a list`);
    return list.map((event) => {
      const name = ident(`event (${direction})`, event, /^[a-z][a-z0-9]*$/);
      once("event", name);
      return name;
    });
  };
  const toPage = events(api.events?.toPage, "toPage");
  const fromPage = events(api.events?.fromPage, "fromPage");
  // Operations and events share one C++ namespace: kStart beside kStarted.
  const idents = new Set();
  for (const name of [...operations.map((op) => op.name), ...toPage, ...fromPage]) {
    const id = cppConstant(name);
    if (idents.has(id)) fail(`${name} and another name both become ${id} in C++`);
    idents.add(id);
  }
  return { service, operations, toPage, fromPage };
}

const cppConstant = (name) => "k" + name[0].toUpperCase() + name.slice(1);
const quote = (text) => JSON.stringify(text);

export function typescript(api, source) {
  const lines = [
    `// Generated from ${source} by frontend/scripts/page-api.mjs when the UI is`,
    "// built or tested: edit the declaration, not this file.",
  ];
  // Named types by the module they come from, in the order first used.
  const imports = new Map();
  for (const op of api.operations) {
    for (const t of [...op.args.map((arg) => TYPES[arg.type]), RESULTS[op.result]]) {
      if (!t.from) continue;
      if (!imports.has(t.from)) imports.set(t.from, new Set());
      imports.get(t.from).add(t.named ?? t.ts);
    }
  }
  for (const [from, names] of imports) lines.push(`import type { ${[...names].join(", ")} } from ${quote(from)};`);
  lines.push(
    "",
    "/** The back-end object the page calls: its operations go by `${SERVICE}.${operation}`. */",
    `export const SERVICE = ${quote(api.service)};`,
    "",
    `/** The operations of ${api.service}. */`,
    `export interface ${api.service} {`,
  );
  for (const op of api.operations) {
    if (op.doc) lines.push(`  /** ${op.doc} */`);
    const args = op.args.map((arg) => `${arg.name}: ${TYPES[arg.type].ts}`).join(", ");
    lines.push(`  ${op.name}(${args}): Promise<${RESULTS[op.result].ts}>;`);
  }
  lines.push(
    "}",
    "",
    `export type Operation = keyof ${api.service};`,
    "",
    "/** Every operation with how many arguments it takes. */",
    `export const OPERATIONS: Readonly<Record<Operation, number>> = {`,
    ...api.operations.map((op) => `  ${op.name}: ${op.args.length},`),
    "};",
    "",
    "/** Events the back end sends to the page. */",
    `export const BACKEND_EVENTS = [${api.toPage.map(quote).join(", ")}] as const;`,
    "export type BackendEvent = (typeof BACKEND_EVENTS)[number];",
    "",
    "/** Events the page sends to the back end. */",
    `export const PAGE_EVENTS = [${api.fromPage.map(quote).join(", ")}] as const;`,
    "export type PageEvent = (typeof PAGE_EVENTS)[number];",
    "",
  );
  return lines.join("\n");
}

export function cpp(api, source) {
  const type = (t) => `Type::${RESULTS[t].cpp}`;
  const lines = [
    `// Generated from ${source} by frontend/scripts/page-api.mjs: edit the`,
    "// declaration, not this file. The page's API as the back end serves it: the",
    "// front service's table is checked against these operations when it compiles.",
    "#pragma once",
    "",
    "#include <array>",
    "#include <span>",
    "#include <string_view>",
    "",
    "namespace tavrin::service::page_api {",
    "",
    "// What an argument or a result is on the wire.",
    `enum class Type { ${Object.values(RESULTS)
      .map((t) => t.cpp)
      .join(", ")} };`,
    "",
    "struct Operation {",
    "  std::string_view name;",
    "  std::span<const Type> args;",
    "  Type result;",
    "};",
    "",
    "// An event the back end sends to the page.",
    "struct EventToPage {",
    "  std::string_view name;",
    "};",
    "",
    "// An event the page sends to the back end.",
    "struct EventFromPage {",
    "  std::string_view name;",
    "};",
    "",
    `// The object the page calls: "${api.service}.<operation>".`,
    `inline constexpr std::string_view kService = ${quote(api.service)};`,
    "",
    "namespace detail {",
  ];
  for (const op of api.operations) {
    lines.push(
      `inline constexpr std::array<Type, ${op.args.length}> ${cppConstant(op.name)}Args{${op.args
        .map((arg) => type(arg.type))
        .join(", ")}};`,
    );
  }
  lines.push("}  // namespace detail", "");
  for (const op of api.operations) {
    if (op.doc) lines.push(`// ${op.doc}`);
    const id = cppConstant(op.name);
    lines.push(`inline constexpr Operation ${id}{${quote(op.name)}, detail::${id}Args, ${type(op.result)}};`);
  }
  lines.push(
    "",
    `inline constexpr std::array<Operation, ${api.operations.length}> kOperations{`,
    `    ${api.operations.map((op) => cppConstant(op.name)).join(", ")}};`,
    "",
    ...api.toPage.map((e) => `inline constexpr EventToPage ${cppConstant(e)}{${quote(e)}};`),
    `inline constexpr std::array<EventToPage, ${api.toPage.length}> kEventsToPage{${api.toPage.map(cppConstant).join(", ")}};`,
    "",
    ...api.fromPage.map((e) => `inline constexpr EventFromPage ${cppConstant(e)}{${quote(e)}};`),
    `inline constexpr std::array<EventFromPage, ${api.fromPage.length}> kEventsFromPage{${api.fromPage.map(cppConstant).join(", ")}};`,
    "",
    "}  // namespace tavrin::service::page_api",
    "",
  );
  return lines.join("\n");
}

// Writes only a changed file, through a file of its own renamed over it: two
// builds generating at once never see half a file, and an unchanged one keeps
// its time, so nothing rebuilds for it.
function update(path, text) {
  let old = null;
  try {
    old = readFileSync(path, "utf8");
  } catch {
    // not there yet
  }
  if (old === text) return;
  mkdirSync(dirname(path), { recursive: true });
  const temp = `${path}.${process.pid}.tmp`;
  writeFileSync(temp, text);
  renameSync(temp, path);
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const api = readApi(readFileSync(options.api, "utf8"));
  const source = relative(join(root, ".."), options.api);
  if (options.ts) update(options.ts, typescript(api, source));
  if (options.cpp) update(options.cpp, cpp(api, source));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  try {
    main();
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}
