// Bridge round trip against the headless host. Prints p50 / p99 / mean in ms.
//
//   1. In the page: the front page in Debian's Chromium times sequential get_version
//      calls through js/bridge.js (the host's bridge socket once it is open) and as
//      plain POST requests.
//   2. A plain keep-alive client from node: the host's own share of the trip,
//      without the browser's fetch machinery.
//   3. Load: --clients concurrent keep-alive clients (default 1,000), each calling
//      get_version in turn for --seconds (default 5): throughput and p50/p99.
//   4. Idle: --idle connections (default 2,000) that send nothing: the host's thread
//      count and resident memory before and with them.
//
//   node bench/bridge_roundtrip_http.mjs [--calls N] [--clients N] [--seconds S] [--idle N]
//
// KARVELT_BUILD_DIR chooses the program (say, a build of an older revision).
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { chromium } from 'playwright-core';
import { findChromium } from '../tests/e2e/lib/browser.js';
import { Karvelt } from '../tests/e2e/lib/karvelt.js';

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? Number(process.argv[i + 1]) || fallback : fallback;
}
const calls = option('--calls', 1000);
const clients = option('--clients', 1000);
const seconds = option('--seconds', 5);
const idleCount = option('--idle', 2000);

function stats(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const q = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
  return `p50 ${q(0.5).toFixed(3)} ms, p99 ${q(0.99).toFixed(3)} ms, mean ${mean.toFixed(3)} ms`;
}

function procStatus(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return { threads: Number(/^Threads:\s+(\d+)/m.exec(s)[1]), rssKb: Number(/^VmRSS:\s+(\d+)/m.exec(s)[1]) };
}

const k = await Karvelt.start();
const u = new URL(k.url);
const browser = await chromium.launch({
  executablePath: findChromium(),
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.goto(k.pageUrl('main'));
  const runs = await page.evaluate(async (n) => {
    const { api } = await import('/web_creator/js/bridge.js');
    const post = async () => {
      const r = await fetch('/bridge/main/get_version', { method: 'POST', body: '[]' });
      return r.json();
    };
    const out = {};
    for (const [name, fn] of [['bridge.js (socket)', () => api.get_version()], ['POST', post]]) {
      for (let i = 0; i < 50; i++) await fn();  // warm-up; the socket is open by then
      const times = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        const v = await fn();
        times.push(performance.now() - t0);
        if (typeof v !== 'string') throw new Error('unexpected answer ' + v);
      }
      out[name] = times;
    }
    return out;
  }, calls);
  for (const [name, times] of Object.entries(runs))
    console.log(`bridge round trip (headless, in page, ${name}, ${calls} calls): ${stats(times)}`);
  await page.close();

  const call = (agent) => new Promise((resolve, reject) => {
    const r = http.request({ host: u.hostname, port: u.port, path: '/bridge/main/get_version', method: 'POST',
      agent, headers: { 'X-Karvelt-Token': k.token, 'Content-Type': 'application/json' } }, (resp) => {
      resp.resume();
      resp.on('end', () => (resp.statusCode === 200 ? resolve() : reject(new Error(`HTTP ${resp.statusCode}`))));
    });
    r.on('error', reject);
    r.end('[]');
  });

  const one = new http.Agent({ keepAlive: true, maxSockets: 1 });
  for (let i = 0; i < 50; i++) await call(one);
  const raw = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await call(one);
    raw.push(performance.now() - t0);
  }
  console.log(`bridge round trip (http, node keep-alive client, ${calls} calls): ${stats(raw)}`);
  one.destroy();

  // Many clients at once, each with a connection of its own.
  const many = new http.Agent({ keepAlive: true, maxSockets: clients });
  const lat = [];
  let failed = 0;
  const before = procStatus(k.proc.pid);
  let peakThreads = before.threads;
  const sampler = setInterval(() => { peakThreads = Math.max(peakThreads, procStatus(k.proc.pid).threads); }, 100);
  const end = performance.now() + seconds * 1000;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: clients }, async () => {
    while (performance.now() < end) {
      const s = performance.now();
      try {
        await call(many);
        lat.push(performance.now() - s);
      } catch {
        failed++;
      }
    }
  }));
  const elapsed = (performance.now() - t0) / 1000;
  clearInterval(sampler);
  console.log(`load (${clients} concurrent keep-alive clients, ${seconds} s): ${(lat.length / elapsed).toFixed(0)} calls/s, ` +
              `${stats(lat)}, ${failed} failed, host threads ${before.threads} -> peak ${peakThreads}`);
  many.destroy();

  // Idle connections: sockets that never send a byte.
  await new Promise((r) => setTimeout(r, 500));
  const quiet = procStatus(k.proc.pid);
  const sockets = [];
  for (let i = 0; i < idleCount; i++) {
    sockets.push(await new Promise((resolve) => {
      const s = net.connect(Number(u.port), u.hostname, () => resolve(s));
      s.on('error', () => resolve(s));
    }));
  }
  await new Promise((r) => setTimeout(r, 1000));
  const idle = procStatus(k.proc.pid);
  const t1 = performance.now();
  let answered = 'no answer';
  try {
    await Promise.race([call(new http.Agent({ keepAlive: false })).then(() => { answered = `${(performance.now() - t1).toFixed(1)} ms`; }),
                        new Promise((r) => setTimeout(r, 5000))]);
  } catch (e) {
    answered = `failed: ${e.message}`;
  }
  console.log(`idle (${idleCount} connections): threads ${quiet.threads} -> ${idle.threads}, ` +
              `RSS ${(quiet.rssKb / 1024).toFixed(1)} -> ${(idle.rssKb / 1024).toFixed(1)} MB ` +
              `(+${((idle.rssKb - quiet.rssKb) / 1024).toFixed(1)} MB); a call meanwhile: ${answered}`);
  sockets.forEach((s) => s.destroy());
} finally {
  await browser.close();
  await k.stop();
}
