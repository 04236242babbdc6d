// Routing through a fleet of faulty free tiers (tests/e2e/fleet.mjs): a paced workload of
// agent sessions over the four client APIs, to `auto` and to an alias, and the report:
// requests served, upstream attempts per request (overall and after the first minute, when
// broken endpoints should be set aside), 4xx that reached a client although an endpoint
// could serve the request, model switches within a session while its endpoint stayed
// healthy, and the time failover added beyond the upstreams' own time (p50, p99).
//   node bench/fleet.mjs [seconds (default 150)] [sessions (default 120)] [pace ms (default 500)]
// OMBRIX_BINARY names the router (build/ombrix by default); FLEET_JSON=<file> keeps every request.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.OMBRIX_BINARY ??= path.join(ROOT, 'build/ombrix');
const { ALIAS, ALIAS_TARGET, percentile, runWorkload, sessions, startFleet, unservable } = await import('../tests/e2e/fleet.mjs');
const { admin } = await import('../tests/e2e/harness.mjs');

// What failover costs the router, with enough samples to read a p99: the workload sets the
// broken endpoints aside after their first fault (as it should), so it sees few failovers.
// Here, before each request, the revoked key's and the withdrawn model's endpoints are put
// back (the admin page's "retry now"), so each request meets a 401 and a 404 before it is
// served; the same number of requests to a model with one healthy endpoint is read against
// it. Figures are the router's own (Server-Timing router;dur): waits on upstreams left out.
// A fleet of its own without per-minute limits, so that no window is what is timed.
async function failoverCost(n) {
  const fleet = await startFleet({ slowMs: 10000, noLimits: true });
  try {
    return await timeFailovers(fleet, n);
  } finally {
    await fleet.close();
  }
}

async function timeFailovers(fleet, n) {
  // Each request a conversation of its own, so that none is sent first to where an earlier
  // one was served.
  let turn = 0;
  const send = async (model) => {
    const r = await fetch(`${fleet.router.url}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${fleet.key}` },
      body: JSON.stringify({ model, messages: [{ role: 'user', content: `hi ${++turn}` }] }),
    });
    const text = await r.text();
    if (r.status !== 200) throw new Error(`failover timing: ${model} answered ${r.status} ${text}`);
    return Number(/router;dur=([\d.]+)/.exec(r.headers.get('server-timing') ?? '')?.[1]);
  };
  const failover = [];
  const direct = [];
  const hitsBefore = fleet.hits.length;
  for (let i = 0; i < n; i++) {
    for (const provider of ['revoked', 'withdrawn']) {
      await admin(fleet.router, 'POST', '/endpoints/retry', { model: ALIAS_TARGET, provider });
    }
    failover.push(await send(ALIAS));
    direct.push(await send('mistral-medium-latest'));
  }
  const attempts = (fleet.hits.length - hitsBefore - n) / n;
  return { attempts, failover: { p50: percentile(failover, 50), p99: percentile(failover, 99) }, direct: { p50: percentile(direct, 50), p99: percentile(direct, 99) } };
}

const seconds = Number(process.argv[2] ?? 150);
const count = Number(process.argv[3] ?? 120);
const paceMs = Number(process.argv[4] ?? 500);

const fleet = await startFleet({ slowMs: 10000 });
try {
  const refused = await unservable(fleet);
  const r = await runWorkload(fleet, sessions(count), { paceMs, limitMs: seconds * 1000 });
  if (process.env.FLEET_JSON) fs.writeFileSync(process.env.FLEET_JSON, JSON.stringify(r.results, null, 1));
  const pct = (x) => `${(100 * x).toFixed(1)} %`;
  console.log(`requests                       ${r.requests} (${seconds} s, ${count} sessions, ${paceMs} ms apart)`);
  console.log(`served                         ${r.served} = ${pct(r.servedShare)}          target 100 %`);
  console.log(`upstream attempts per request  ${r.attemptsPerRequest.toFixed(2)}`);
  console.log(`  after the first minute       ${r.attemptsAfterFirstMinute === null ? 'n/a' : r.attemptsAfterFirstMinute.toFixed(2)}          target <= 1.2`);
  console.log(`avoidable 4xx                  ${r.avoidable4xx}             target 0`);
  console.log(`switches on a healthy endpoint ${r.switches}             target 0`);
  console.log(`failover added, in the router   p50 ${r.failoverRouterMs.p50} ms, p99 ${r.failoverRouterMs.p99} ms   target < 1 ms (Server-Timing router;dur)`);
  console.log(`  the same, one attempt          p50 ${r.directRouterMs.p50} ms, p99 ${r.directRouterMs.p99} ms`);
  console.log(`seen by the client (${r.failovers} failovers) p50 ${r.failoverAddedMs.p50} ms, p99 ${r.failoverAddedMs.p99} ms beyond the upstreams' own time`);
  console.log(`  the same, one attempt          p50 ${r.directAddedMs.p50} ms, p99 ${r.directAddedMs.p99} ms (what the client, node and the machine add anyway)`);
  console.log(`unservable request             ${refused.status} after ${refused.attempts} upstream attempts   target 400 after 0`);
  const cost = await failoverCost(200);
  console.log(`failover's own cost (200 requests, ${cost.attempts.toFixed(2)} attempts each: a 401, a 404, then served)`);
  console.log(`  in the router                p50 ${cost.failover.p50} ms, p99 ${cost.failover.p99} ms`);
  console.log(`  one attempt, same run        p50 ${cost.direct.p50} ms, p99 ${cost.direct.p99} ms`);
  console.log(`  added by two failovers       p50 ${(cost.failover.p50 - cost.direct.p50).toFixed(1)} ms, p99 ${(cost.failover.p99 - cost.direct.p99).toFixed(1)} ms   target < 1 ms`);
  const perTier = fleet.tiers.map((t) => `${t.id} ${t.hits.length}`).join(', ');
  console.log(`upstream attempts by tier      ${perTier}`);
  for (const f of r.failures) console.log(`  not served: ${f.surface} ${f.model} ${f.kind} ${f.status} ${f.error.replace(/\s+/g, ' ').slice(0, 160)}`);
} finally {
  await fleet.close();
}
