// Reads Sentry envelopes with Sentry's own parser and prints what it found as
// JSON, so the C++ tests can check our framing against the peer's code.
// Usage: node parse_envelope.mjs FILE...
import { readFileSync } from 'node:fs';
import { parseEnvelope } from '@sentry/core';

const decoder = new TextDecoder('utf-8', { fatal: true });
const out = process.argv.slice(2).map((file) => {
  const [header, items] = parseEnvelope(new Uint8Array(readFileSync(file)));
  return {
    header,
    items: items.map(([itemHeader, payload]) => ({
      headers: itemHeader,
      // A payload read by its byte length arrives as bytes; it must be whole JSON.
      payload: payload instanceof Uint8Array ? JSON.parse(decoder.decode(payload)) : payload,
    })),
  };
});
process.stdout.write(JSON.stringify(out));
