// Bridge round trip measured in the page: N sequential get_version calls, each timed
// with performance.now() from the call until its answer has been parsed. Prints p50,
// p99 and mean in ms.
//
// WebKit gives pages performance.now() in whole milliseconds, so single native calls
// read 0 or 1 ms. The native run therefore also times batches of 10 calls and takes
// percentiles of their per-call averages (0.1 ms steps); the mean is exact either way.
//
//   node bench/bridge_roundtrip.mjs --transport native|http [--calls N]
//
// native: the real desktop program in a WebKitGTK window under Xvfb, driven through
//         WebKitWebDriver (tests/e2e/lib/gui.js); the page calls the script message
//         handler directly and through js/bridge.js.
// http:   the headless host with the front page in Chromium (bench/bridge_roundtrip_http.mjs).
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { VERSION } from '../tests/e2e/lib/karvelt.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const transport = option('--transport', 'native');
const calls = Number(option('--calls', '1000')) || 1000;
const WARMUP = 200;

function summary(label, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
  console.log(`bridge round trip (${label}, ${sorted.length} samples): p50 ${at(0.5).toFixed(3)} ms, ` +
              `p99 ${at(0.99).toFixed(3)} ms, mean ${mean.toFixed(3)} ms, max ${at(1).toFixed(3)} ms`);
}

// Page side, shared by every way of calling: `send()` answers a promise of the
// result. Runs inside the page as a WebDriver async script.
const LOOP = `
  const [n, warmup, how, version, done] = arguments;
  (async () => {
    let send;
    if (how === 'handler') {
      const handler = window.webkit.messageHandlers.karvelt;
      send = async () => JSON.parse(await handler.postMessage(JSON.stringify({ op: 'get_version', args: [] })));
    } else {
      const { api } = await import(new URL('js/bridge.js', location.href).href);
      send = () => api.get_version();
    }
    const check = (v) => { if (v !== version) throw new Error('unexpected answer ' + v); };
    for (let i = 0; i < warmup; i++) await send();
    const single = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      check(await send());
      single.push(performance.now() - t0);
    }
    const batch = [];
    for (let b = 0; b < Math.max(1, Math.floor(n / 10)); b++) {
      const t0 = performance.now();
      for (let i = 0; i < 10; i++) check(await send());
      batch.push((performance.now() - t0) / 10);
    }
    return { single, batch };
  })().then(done, (e) => done({ error: String(e && e.stack || e) }));`;

async function runNative() {
  const { Gui, guiUnavailable } = await import('../tests/e2e/lib/gui.js');
  const why = guiUnavailable();
  if (why) throw new Error(`cannot run the desktop program here: ${why}`);
  const g = await Gui.start();
  try {
    await new Promise((r) => setTimeout(r, 1000));  // let the front page finish its own start
    for (const how of ['handler', 'bridge.js']) {
      const r = await g.execAsync(LOOP, [calls, WARMUP, how, VERSION]);
      if (!r || r.error) {
        console.log(`bridge round trip (native, ${how}): failed: ${r && r.error}`);
        continue;
      }
      summary(`native, ${how}, single calls at 1 ms resolution`, r.single);
      summary(`native, ${how}, per-call average of batches of 10`, r.batch);
    }
  } finally {
    await g.stop();
  }
}

async function runHttp() {
  const r = spawnSync(process.execPath, [path.join(HERE, 'bridge_roundtrip_http.mjs'), '--calls', String(calls)],
    { stdio: 'inherit' });
  if (r.status !== 0) throw new Error(`http variant failed (${r.status})`);
}

const runners = { native: runNative, http: runHttp };
if (!runners[transport]) {
  console.error(`unknown transport ${transport}; use ${Object.keys(runners).join(' or ')}`);
  process.exit(2);
}
await runners[transport]();
