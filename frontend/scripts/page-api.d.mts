// The generator's reader, for the tests that check what it refuses.
export interface PageApi {
  service: string;
  operations: { name: string; doc?: string; args: { name: string; type: string }[]; result: string }[];
  toPage: string[];
  fromPage: string[];
}
export function readApi(text: string): PageApi;
