// Lobby benchmark: 20 websocket + 20 polling clients join, then 200 rounds of one
// player_action each (latency from the emit until all 40 have the public_log), a
// burst of 40 actions at once, and the server's RSS idle and at its peak. The same
// against the reference lobby on npm's socket.io (bench/lobby_reference.mjs), runs
// alternating. Usage: node bench/lobby_bench.mjs [--runs N] [--rounds N]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILD = process.env.KARVELT_BUILD_DIR || path.join(ROOT, 'build');
const arg = (name, dflt) => { const i = process.argv.indexOf(name); return i > 0 ? Number(process.argv[i + 1]) : dflt; };
const RUNS = arg('--runs', 2);
const ROUNDS = arg('--rounds', 200);

function rss(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(new RegExp(`${k}:\\s+(\\d+)`).exec(s)[1]);
  return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
}
async function start(kind) {
  const proc = kind === 'karvelt'
    ? spawn(path.join(BUILD, 'karvelt'), ['--lobby-server', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] })
    : spawn(process.execPath, [path.join(ROOT, 'bench/lobby_reference.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve) => readline.createInterface({ input: proc.stdout })
    .on('line', (l) => { const m = /^KARVELT_LOBBY (\S+)$/.exec(l); if (m) resolve(m[1]); }));
  return { proc, url };
}
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

async function run(kind) {
  const { proc, url } = await start(kind);
  await new Promise((r) => setTimeout(r, 300));
  const idle = rss(proc.pid).rss;
  const t0 = performance.now();
  const clients = [];
  for (let i = 0; i < 40; i++) {
    const s = io(url, { transports: i < 20 ? ['websocket'] : ['polling'], forceNew: true, reconnection: false });
    await new Promise((r) => s.once('connect', r));
    clients.push(s);
  }
  await Promise.all(clients.map((s, i) => new Promise((r) => {
    s.on('update_player_list', (d) => { if (d.players.length === 40) r(); });
    s.emit('join_game', { name: `P${i}` });
  })));
  const join = performance.now() - t0;
  let pending = 0, done = null;
  for (const s of clients) s.on('public_log', () => { if (--pending === 0) done(); });
  const round = (n) => new Promise((r) => {
    pending = 40 * n; done = r;
    for (let i = 0; i < n; i++) clients[i % 40].emit('player_action', { name: 'B', val: i });
  });
  const lat = [];
  for (let i = 0; i < ROUNDS; i++) { const a = performance.now(); await round(1); lat.push(performance.now() - a); }
  const b0 = performance.now();
  await round(40);
  const burst = performance.now() - b0;
  const peak = rss(proc.pid).hwm;
  for (const s of clients) s.disconnect();
  proc.kill('SIGTERM');
  await new Promise((r) => proc.on('exit', r));
  return { join, p50: pct(lat, 0.5), p90: pct(lat, 0.9), p99: pct(lat, 0.99), burst, idle, peak };
}

const results = { karvelt: [], reference: [] };
for (let i = 0; i < RUNS; i++) for (const kind of ['karvelt', 'reference']) results[kind].push(await run(kind));
for (const [kind, rs] of Object.entries(results)) {
  const m = (k) => pct(rs.map((r) => r[k]), 0.5);
  console.log(`${kind.padEnd(9)} join ${m('join').toFixed(1)} ms  broadcast p50 ${m('p50').toFixed(2)} p90 ${m('p90').toFixed(2)} p99 ${m('p99').toFixed(2)} ms  burst(40) ${m('burst').toFixed(1)} ms  RSS idle ${(m('idle') / 1024).toFixed(1)} MB peak ${(m('peak') / 1024).toFixed(1)} MB`);
}
process.exit(0);
