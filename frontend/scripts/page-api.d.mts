// The generator's reader and writers, for the tests that check what it refuses
// and what each side is given.
export interface PageApi {
  service: string;
  operations: { name: string; doc?: string; args: { name: string; type: string }[]; result: string }[];
  toPage: string[];
  fromPage: string[];
}
export function readApi(text: string): PageApi;
// The bridge's TypeScript and the C++ header for a declaration read by readApi.
export function typescript(api: PageApi, source: string): string;
export function cpp(api: PageApi, source: string): string;
