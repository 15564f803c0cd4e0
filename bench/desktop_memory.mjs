// Memory of the desktop program with an empty library: the real WebKitGTK windows
// under Xvfb (tests/e2e/lib/gui.js), the resident sets of the program and of every
// process below it (WebKit's network and web processes) summed, first with the main
// window alone, then with two viewers and the popout open.
//
//   node bench/desktop_memory.mjs [--runs 3] [--json FILE]
//
// --json writes {"desktop": {main_mib, all_mib, runs}} for the floor benchmark's goal
// table (build/library_floor --with FILE).
//
// Goals: main window <= 450 MiB in all; main + two viewers + popout <= 650 MiB.
import fs from 'node:fs';
import { Gui, guiUnavailable } from '../tests/e2e/lib/gui.js';

const runsArg = process.argv.indexOf('--runs');
const RUNS = runsArg > 0 ? Number(process.argv[runsArg + 1]) || 3 : 3;
const jsonArg = process.argv.indexOf('--json');
const JSON_OUT = jsonArg > 0 ? process.argv[jsonArg + 1] : '';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function status(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return '';
  }
}

function field(text, name) {
  const m = text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : 0;
}

// The program and everything it started (by parent id), with each one's RSS in KiB.
function tree(root) {
  const parents = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const ppid = field(status(d), 'PPid');
    if (!parents.has(ppid)) parents.set(ppid, []);
    parents.get(ppid).push(Number(d));
  }
  const out = [];
  const walk = (pid) => {
    const s = status(pid);
    if (!s) return;
    const name = (s.match(/^Name:\s+(.*)$/m) || [, '?'])[1];
    out.push({ pid, name, rss: field(s, 'VmRSS') });
    for (const c of parents.get(pid) || []) walk(c);
  };
  walk(root);
  return out;
}

function report(label, procs) {
  const total = procs.reduce((a, p) => a + p.rss, 0);
  const parts = procs.map((p) => `${p.name} ${(p.rss / 1024).toFixed(0)}`).join(', ');
  console.log(`  ${label}: ${(total / 1024).toFixed(0)} MiB (${parts})`);
  return total / 1024;
}

// Resident sets settle a while after a page has loaded (images decoded, caches).
async function settled(pid) {
  let last = 0;
  for (let i = 0; i < 20; ++i) {
    await sleep(500);
    const now = tree(pid).reduce((a, p) => a + p.rss, 0);
    if (last && Math.abs(now - last) < 2048) break;
    last = now;
  }
  return tree(pid);
}

const why = guiUnavailable();
if (why) {
  console.log(`desktop memory: not measured (${why})`);
  process.exit(process.env.CI ? 1 : 0);
}

const mains = [];
const alls = [];
for (let run = 0; run < RUNS; ++run) {
  const g = await Gui.start();
  try {
    console.log(`run ${run + 1}`);
    mains.push(report('main window', await settled(g.proc.pid)));
    await g.bridge('open_viewer');
    await g.bridge('open_viewer');
    await g.waitFor(async () => (await g.handles()).length === 3, 15000, 'two viewers');
    await g.switchToWindow('viewer-1');
    await g.bridge('add_to_popout', 'bench.md');
    await g.waitFor(async () => (await g.handles()).length === 4, 15000, 'the popout');
    alls.push(report('main + two viewers + popout', await settled(g.proc.pid)));
  } finally {
    await g.stop();
  }
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const m = median(mains), a = median(alls);
if (JSON_OUT) {
  const desktop = { main_mib: m, all_mib: a, runs: RUNS };
  fs.writeFileSync(JSON_OUT, JSON.stringify({ desktop }, null, 2));
}
console.log(`\n| goal | figure |\n|---|---|`);
console.log(`| 7. main window <= 450 MiB in all | ${m.toFixed(0)} MiB ${m <= 450 ? 'met' : 'NOT met'} |`);
console.log(`| 7. main + two viewers + popout <= 650 MiB | ${a.toFixed(0)} MiB ${a <= 650 ? 'met' : 'NOT met'} |`);
