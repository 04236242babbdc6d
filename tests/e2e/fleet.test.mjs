// The router in front of a fleet of free tiers that fail as real ones do (see fleet.mjs): a
// short workload of agent sessions over every client API must be served whole, with no
// avoidable 4xx and no session moved off an endpoint that stayed healthy; a request that no
// endpoint can serve is refused before anything is sent; and every API's requests are in
// the request log. Timings are measured in bench/fleet.sh, not asserted here.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { admin } from './harness.mjs';
import { runWorkload, sessions, startFleet, unservable } from './fleet.mjs';

let fleet;
before(async () => {
  fleet = await startFleet({ slowMs: 2000 });
}, { timeout: 60000 });
after(async () => {
  await fleet?.close();
});

test('a short agent workload is served whole through the faulty fleet', { timeout: 120000 }, async () => {
  const r = await runWorkload(fleet, sessions(20), { limitMs: 90000 });
  const detail = JSON.stringify(r.failures, null, 1);
  assert.ok(r.requests >= 50, `only ${r.requests} requests ran`);
  assert.equal(r.served, r.requests, `served ${r.served} of ${r.requests}: ${detail}`);
  assert.equal(r.avoidable4xx, 0, detail);
  assert.equal(r.switches, 0, JSON.stringify(r.results.filter((x) => x.switched)));

  // Each client API wrote its rows, with the answering tier.
  const logs = await admin(fleet.router, 'GET', '/logs');
  const surfaces = new Set(logs.map((l) => l.surface ?? ''));
  for (const s of ['', 'anthropic', 'gemini', 'responses']) assert.ok(surfaces.has(s), `no log row for "${s || 'chat'}"`);
  assert.ok(logs.every((l) => l.status === 200 && l.provider !== ''), JSON.stringify(logs.filter((l) => l.status !== 200)));
});

test('a request no endpoint can serve is refused in its API shape, with nothing sent', async () => {
  const r = await unservable(fleet);
  assert.equal(r.status, 400);
  assert.equal(r.attempts, 0);
  assert.match(r.body.error.message, /no enabled model with tools and vision and a context of at least \d+ tokens has a key/);
});
