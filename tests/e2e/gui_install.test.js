// Installation mode on a real X display (Xvfb): the status window (borderless,
// centred, the gold line one pixel inside its edge, the two lines of text) while
// the copy is retried against a target folder that cannot be written, then the
// error box, closed by keyboard, after which the old program is started again.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { BINARY, BUILD_DIR, sleep, tempDir, until } from './lib/karvelt.js';
import { SCREENSHOT_DIR } from './lib/browser.js';

const SNAP = path.join(BUILD_DIR, 'x_screenshot');
const onPath = (name) => spawnSync('sh', ['-c', `command -v ${name}`]).status === 0;
const unavailable = !onPath('Xvfb') ? 'Xvfb missing (Debian package xvfb)'
  : !onPath('xdotool') ? 'xdotool missing (Debian package xdotool)'
    : !fs.existsSync(SNAP) ? `no ${SNAP} (GUI build)` : null;
if (unavailable) console.log(`# installation window tests skipped: ${unavailable}`);

const isRoot = process.getuid?.() === 0;

// Colours of screen pixels: {"x,y": "#rrggbb"}; the screen also goes to `file`.
function screenshot(display, file, points) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const out = execFileSync(SNAP, [file, ...points.map(([x, y]) => `${x},${y}`)],
    { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return Object.fromEntries(out.trim().split('\n').filter(Boolean).map((l) => l.split(' ')));
}

function xdo(display, ...args) {
  const r = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : '';
}

describe('installation mode windows', { skip: unavailable || false, timeout: 90000 }, () => {
  let xvfb, dir, old;
  after(async () => {
    if (old) {
      if (isRoot) spawnSync('chattr', ['-i', old]);
      else fs.chmodSync(old, 0o755);
    }
    if (xvfb && xvfb.exitCode === null) xvfb.kill('SIGTERM');
    if (dir && !process.env.KARVELT_KEEP_TEMP) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('status window on screen while the copy is retried, then the error box, then the old program', async () => {
    dir = tempDir('karvelt-inst-');
    const src = path.join(dir, 'new');
    fs.mkdirSync(path.join(src, 'web_creator'), { recursive: true });
    fs.copyFileSync(BINARY, path.join(src, 'karvelt'));
    fs.chmodSync(path.join(src, 'karvelt'), 0o755);
    fs.writeFileSync(path.join(src, 'web_creator', 'index.html'), 'new');
    old = path.join(dir, 'old');
    fs.mkdirSync(old);
    const record = path.join(dir, 'record.txt');
    fs.writeFileSync(path.join(old, 'karvelt'), `#!/bin/sh\necho "started $#" > '${record}'\n`, { mode: 0o755 });
    const before = fs.readFileSync(path.join(old, 'karvelt'));
    // A folder no attempt can write: immutable as root (root passes permission bits).
    if (isRoot) execFileSync('chattr', ['+i', old]);
    else fs.chmodSync(old, 0o555);

    xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    const display = ':' + await new Promise((resolve, reject) => {
      let buf = '';
      const t = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
      xvfb.stdio[3].on('data', (d) => {
        buf += d;
        if (buf.includes('\n')) { clearTimeout(t); resolve(buf.trim()); }
      });
    });

    const home = path.join(dir, 'home');
    fs.mkdirSync(home);
    const proc = spawn(path.join(src, 'karvelt'), ['--install', path.join(old, 'karvelt')], {
      env: { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', HOME: home, APPDATA: path.join(dir, 'appdata'),
        KARVELT_SERVICE_URL: 'http://127.0.0.1:9', OLLAMA_HOST: '127.0.0.1:9', GROQ_BASE_URL: 'http://127.0.0.1:9' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const lines = [];
    readline.createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
    const exited = new Promise((r) => proc.on('exit', (code) => r(code)));
    try {
      await until(() => lines.some((l) => l.startsWith('Ziel: ')), { what: 'installation mode', timeout: 10000 });
      await sleep(1200);  // inside the first two seconds: the copy has not started yet

      // 360 x 100 centred on 1600 x 1000: (620, 450) to (979, 549).
      const x0 = 620, y0 = 450;
      const frame = [[x0, y0 + 50], [x0 + 1, y0 + 50], [x0 + 2, y0 + 50], [x0 + 180, y0], [x0 + 180, y0 + 1],
        [x0 + 180, y0 + 2], [x0 + 359, y0 + 50], [x0 + 358, y0 + 50], [x0 + 180, y0 + 98], [x0 - 1, y0 + 50]];
      const text = [];
      for (let y = y0 + 14; y < y0 + 86; y += 2) for (let x = x0 + 14; x < x0 + 346; x += 3) text.push([x, y]);
      // A busy machine maps and paints the window later than that; it stays up
      // through the twenty attempts, so the screen is read again until the window
      // has been drawn (its interior in the background colour), and judged then.
      let px;
      await until(() => {
        px = screenshot(display, path.join(SCREENSHOT_DIR, 'install-status-window.png'), [...frame, ...text]);
        return px[`${x0 + 2},${y0 + 50}`] === '#1a1610';
      }, { what: 'status window drawn', timeout: 10000 });
      const at = (x, y) => px[`${x},${y}`];
      assert.equal(at(x0, y0 + 50), '#1a1610', 'outermost pixel: background');
      assert.equal(at(x0 + 1, y0 + 50), '#d4af37', 'gold line one pixel inside (left)');
      assert.equal(at(x0 + 2, y0 + 50), '#1a1610', 'interior');
      assert.equal(at(x0 + 180, y0 + 1), '#d4af37', 'gold line (top)');
      assert.equal(at(x0 + 358, y0 + 50), '#d4af37', 'gold line (right)');
      assert.equal(at(x0 + 180, y0 + 98), '#d4af37', 'gold line (bottom)');
      assert.notEqual(at(x0 - 1, y0 + 50), '#1a1610', 'nothing of the window left of it');
      const light = text.filter(([x, y]) => parseInt(at(x, y).slice(1, 3), 16) > 0x90).length;
      assert.ok(light > 20, `text drawn in the light colour (${light} pixels)`);
      assert.ok(xdo(display, 'search', '--onlyvisible', '--name', '^Karvelt Update$'), 'status window by its title');

      // Twenty attempts later: the error box, and the status window is gone.
      let box = '';
      await until(() => (box = xdo(display, 'search', '--onlyvisible', '--name', '^Karvelt Update fehlgeschlagen$')),
        { what: 'error box', timeout: 40000 });
      await sleep(500);
      screenshot(display, path.join(SCREENSHOT_DIR, 'install-error-box.png'), []);
      assert.equal(xdo(display, 'search', '--onlyvisible', '--name', '^Karvelt Update$'), '');
      assert.equal(lines.filter((l) => l.startsWith('Zugriff verweigert (')).length, 20);
      assert.ok(lines.includes('Kopieren nach mehreren Versuchen fehlgeschlagen.'));
      xdo(display, 'windowfocus', '--sync', box.split('\n')[0]);
      xdo(display, 'key', 'Return');
      assert.equal(await exited, 1);
      await until(() => fs.existsSync(record), { what: 'old program started', timeout: 5000 });
      assert.equal(fs.readFileSync(record, 'utf8'), 'started 0\n');
      assert.deepEqual(fs.readFileSync(path.join(old, 'karvelt')), before);
    } finally {
      if (proc.exitCode === null) proc.kill('SIGKILL');
    }
  });
});
