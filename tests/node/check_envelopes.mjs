// The Windows suite's half of "Sentry's own parser reads our envelopes": the
// test under Wine cannot start Node.js, so it leaves N.envelope files and
// ours.json (how it read them) in a folder; this reads them with Sentry's
// parser and fails unless both readings agree.
// Usage: node check_envelopes.mjs DIR
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseEnvelope } from '@sentry/core';

const dir = process.argv[2];
const ours = JSON.parse(readFileSync(join(dir, 'ours.json'), 'utf8'));
const files = readdirSync(dir).filter((f) => f.endsWith('.envelope'));
assert.ok(files.length > 0, `no envelopes in ${dir}`);
assert.equal(files.length, ours.length, 'one reading of ours per envelope');

const decoder = new TextDecoder('utf-8', { fatal: true });
for (let i = 0; i < ours.length; ++i) {
  const [header, items] = parseEnvelope(new Uint8Array(readFileSync(join(dir, `${i}.envelope`))));
  const theirs = {
    header,
    items: items.map(([itemHeader, payload]) => ({
      headers: itemHeader,
      payload: payload instanceof Uint8Array ? JSON.parse(decoder.decode(payload)) : payload,
    })),
  };
  assert.deepEqual(JSON.parse(JSON.stringify(theirs)), ours[i], `envelope ${i}`);
}
console.log(`${ours.length} envelopes read alike by Sentry's parser and ours`);
