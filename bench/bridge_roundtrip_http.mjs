// Bridge round trip against the headless host, measured in the page: the front page
// is opened in Debian's Chromium and the page itself times 1,000 sequential
// get_version calls through js/bridge.js (which uses the host's bridge socket once
// it is open) and the same calls as plain POST requests. Prints p50 / p99 / mean in ms.
//
//   node bench/bridge_roundtrip_http.mjs [--calls N]
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { chromium } from 'playwright-core';
import { Karvelt, VERSION } from '../tests/e2e/lib/karvelt.js';

const calls = Number(process.argv[process.argv.indexOf('--calls') + 1]) || 1000;

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try { return execFileSync('which', [name]).toString().trim(); } catch { /* next */ }
  }
  throw new Error('no chromium on PATH');
}

const k = await Karvelt.start();
const browser = await chromium.launch({
  executablePath: findChromium(),
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.goto(k.pageUrl('main'));
  const runs = await page.evaluate(async ([n, version]) => {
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
        if (v !== version) throw new Error('unexpected answer ' + v);
      }
      out[name] = times;
    }
    return out;
  }, [calls, VERSION]);
  for (const [name, times] of Object.entries(runs)) {
    times.sort((a, b) => a - b);
    const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    console.log(`bridge round trip (headless, in page, ${name}, ${calls} calls): p50 ${q(0.5).toFixed(3)} ms, ` +
                `p99 ${q(0.99).toFixed(3)} ms, mean ${mean.toFixed(3)} ms`);
  }

  // The same calls from a plain keep-alive client: the host's own share of the trip,
  // without the browser's fetch machinery.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const u = new URL(k.url);
  const call = () => new Promise((resolve, reject) => {
    const r = http.request({ host: u.hostname, port: u.port, path: '/bridge/main/get_version', method: 'POST',
      agent, headers: { 'X-Karvelt-Token': k.token, 'Content-Type': 'application/json' } }, (resp) => {
      resp.resume(); resp.on('end', resolve);
    });
    r.on('error', reject);
    r.end('[]');
  });
  for (let i = 0; i < 50; i++) await call();
  const raw = [];
  for (let i = 0; i < calls; i++) { const t0 = performance.now(); await call(); raw.push(performance.now() - t0); }
  raw.sort((a, b) => a - b);
  console.log(`bridge round trip (http, node keep-alive client): p50 ${raw[Math.floor(calls / 2)].toFixed(3)} ms, ` +
              `p99 ${raw[Math.floor(calls * 0.99)].toFixed(3)} ms`);
  agent.destroy();
} finally {
  await browser.close();
  await k.stop();
}
