// The Ollama server around the real program and its one-click setup: the start at
// start-up and the stop at every orderly exit, with stand-ins for `ollama` and
// `pkill` first on PATH recording their arguments; the setup rows in both bridges;
// a whole installation from a fake archive made with tar, whose `bin/ollama serve`
// starts the Ollama stand-in; and Settings → KI → "Ollama einrichten" in Chromium.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Karvelt, BUILD_DIR, tempDir, until } from './lib/karvelt.js';
import { Fake } from './lib/fakes.js';
import { openPage, closePage, closeBrowser, screenshot } from './lib/browser.js';

const STOP = `pkill -x -u ${os.userInfo().uid} ollama`;
const START_RECORD = { running: false, step: '', percent: 0, done: false, error: '' };

async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// Ends the program by SIGTERM and waits for it, however long its exit takes.
async function terminate(k) {
  const t0 = Date.now();
  k.proc.kill('SIGTERM');
  const { code } = await k.exited;
  return { code, ms: Date.now() - t0 };
}

describe('Ollama server at start-up and exit', { timeout: 120000 }, () => {
  test('nothing answers: the ollama on PATH is started, and confirm_quit stops it by name for this user', async () => {
    const k = await Karvelt.start();
    try {
      await k.waitForLine(/^\[Karvelt\] Ollama wurde gestartet\.$/);
      await until(() => k.standins.calls().includes('ollama serve'), { what: 'ollama serve' });
      assert.ok(!k.standins.calls().some((c) => c.startsWith('pkill')), 'no stop before the exit');
      assert.equal(await k.call('confirm_quit'), null);
      assert.equal((await k.exited).code, 0);
      assert.deepEqual(k.standins.calls(), ['ollama serve', STOP]);
      assert.ok(k.lines.includes('[Karvelt] Ollama wurde beendet.'), k.lines.join('\n'));
    } finally {
      await k.stop();
    }
  });

  test('SIGTERM runs the stop too', async () => {
    const k = await Karvelt.start();
    try {
      await k.waitForLine(/Ollama wurde gestartet/);
      const { code } = await terminate(k);
      assert.equal(code, 0);
      assert.equal(k.standins.calls().filter((c) => c === STOP).length, 1);
      assert.ok(k.lines.includes('[Karvelt] Ollama wurde beendet.'));
    } finally {
      await k.stop();
    }
  });

  test('a server that answers is left running at start; anything else answering gets ollama started', async () => {
    const ollama = await Fake.start('fake_ollama');
    const other = await Fake.start('fake_service');  // answers 404 to /api/tags
    try {
      const k = await Karvelt.start({ env: { OLLAMA_HOST: ollama.url } });
      try {
        await k.waitForLine(/^\[Karvelt\] Ollama läuft bereits\.$/);
        assert.ok(!k.standins.calls().includes('ollama serve'));
      } finally {
        await k.stop();
      }
      const k2 = await Karvelt.start({ env: { OLLAMA_HOST: other.url } });
      try {
        await k2.waitForLine(/^\[Karvelt\] Ollama wurde gestartet\.$/);
      } finally {
        await k2.stop();
      }
    } finally {
      await ollama.stop();
      await other.stop();
    }
  });

  test('without ollama on PATH: the one the setup unpacked, else the setup is needed', async () => {
    const k = await Karvelt.start({ standins: { ollama: false, onlyStandins: true } });
    try {
      await k.waitForLine(/^\[Karvelt\] Ollama nicht gefunden — Setup nötig\.$/);
    } finally {
      await k.stop();
    }
    const dir = tempDir('karvelt-unpacked-');
    const log = path.join(dir, 'calls.log');
    const k2 = await Karvelt.start({
      standins: { ollama: false, onlyStandins: true },
      userFiles: { 'ollama/bin/ollama': { content: `#!/bin/sh\nprintf '%s\\n' "unpacked $*" >> '${log}'\n`, mode: 0o755 } },
    });
    try {
      await k2.waitForLine(/^\[Karvelt\] Ollama wurde gestartet\.$/);
      await until(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8') === 'unpacked serve\n', { what: 'unpacked serve' });
    } finally {
      await k2.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a pkill that hangs is given up after 5 s and the program still ends', async () => {
    const k = await Karvelt.start({ standins: { pkill: 'hang' } });
    try {
      await k.waitForLine(/Ollama wurde gestartet/);
      const { code, ms } = await terminate(k);
      assert.equal(code, 0);
      assert.ok(ms >= 4800 && ms < 9000, `ended after ${ms} ms`);
      assert.ok(k.lines.some((l) => l.startsWith('[Karvelt] Ollama konnte nicht beendet werden: ')), k.lines.join('\n'));
      assert.ok(!k.lines.includes('[Karvelt] Ollama wurde beendet.'));
    } finally {
      await k.stop();
    }
  });
});

describe('Ollama setup over the bridge', { timeout: 120000 }, () => {
  test('the record, both bridges, one job at a time, bad names and wrong types', async () => {
    const ollama = await Fake.start('fake_ollama', ['--models', '']);
    const k = await Karvelt.start({ env: { OLLAMA_HOST: ollama.url } });
    try {
      assert.deepEqual(await k.call('get_ollama_setup_progress'), START_RECORD);
      await k.call('open_viewer');
      const viewer = (await k.windows()).at(-1).id;
      assert.deepEqual(await k.callIn(viewer, 'get_ollama_setup_progress'), START_RECORD);

      // A slow pull keeps the job going.
      await ollama.script([{ method: 'POST', path: '/api/pull', times: 1, chunked: true, chunk_delay_ms: 300, install: true,
        lines: [{ status: 'pulling manifest' }, { status: 'pulling abc', total: 2097152, completed: 1048576 }, { status: 'success' }] }]);
      assert.deepEqual(await k.call('start_ollama_setup'), { started: true });
      const running = await k.call('get_ollama_setup_progress');
      assert.equal(running.running, true);
      assert.deepEqual(await k.call('start_ollama_setup', 'llama3.2:3b'), { started: false, reason: 'already_running' });
      assert.deepEqual(await k.callIn(viewer, 'start_ollama_setup'), { started: false, reason: 'already_running' });
      assert.equal((await k.callIn(viewer, 'get_ollama_setup_progress')).running, true);
      const last = await until(async () => {
        const p = await k.call('get_ollama_setup_progress');
        return p.running ? null : p;
      }, { timeout: 20000, what: 'the job to end' });
      assert.deepEqual(last, { running: false, step: 'Offline KI bereit!', percent: 100, done: true, error: '' });
      const pulls = (await ollama.requests()).filter((r) => r.path === '/api/pull');
      assert.deepEqual(JSON.parse(pulls[0].body), { name: 'llama3.2:3b', stream: true });
      for (const line of ['[Ollama Setup] Prüfe Ollama-Installation... (5%)', '[Ollama Setup] Lade KI-Modell llama3.2:3b... (55%)',
        '[Ollama Setup] llama3.2:3b: pulling manifest (57%)', '[Ollama Setup] Lade llama3.2:3b... 50% (1 MB / 2 MB) (76%)',
        '[Ollama Setup] Offline KI bereit! (100%)'])
        assert.ok(k.lines.includes(line), `${line}\n${k.lines.join('\n')}`);

      // A bad name fails into the record; a wrong type fails the call.
      assert.deepEqual(await k.call('start_ollama_setup', ''), { started: true });
      await until(async () => !(await k.call('get_ollama_setup_progress')).running);
      assert.deepEqual(await k.call('get_ollama_setup_progress'),
        { running: false, step: '', percent: 0, done: false, error: 'Ungültiger Modellname: leer.' });
      assert.equal((await k.rawCall('main', 'start_ollama_setup', [42])).status, 422);
      assert.equal((await k.rawCall(viewer, 'start_ollama_setup', [null])).status, 422);
      // After the failure a new job starts.
      assert.deepEqual(await k.callIn(viewer, 'start_ollama_setup', 'llama3.2:3b'), { started: true });
      await until(async () => (await k.call('get_ollama_setup_progress')).done, { timeout: 20000 });
    } finally {
      await k.stop();
      await ollama.stop();
    }
  });

  test('installs a fake archive made with tar, starts its server and pulls the model', async () => {
    const dir = tempDir('karvelt-archive-');
    const pidfile = path.join(dir, 'served.pid');
    const root = path.join(dir, 'root');
    fs.mkdirSync(path.join(root, 'bin'), { recursive: true });
    fs.mkdirSync(path.join(root, 'lib', 'ollama'), { recursive: true });
    fs.writeFileSync(path.join(root, 'bin', 'ollama'),
      `#!/bin/sh\n[ "$1" = serve ] || exit 2\necho $$ > '${pidfile}'\n` +
      `exec '${path.join(BUILD_DIR, 'fake_ollama')}' --port "\${OLLAMA_HOST##*:}" --models ''\n`, { mode: 0o755 });
    fs.writeFileSync(path.join(root, 'lib', 'ollama', 'blob'), crypto.randomBytes(1536 * 1024));
    const archive = path.join(dir, 'ollama-linux-amd64.tgz');
    execFileSync('tar', ['-czf', archive, '-C', root, '.']);
    const sha = crypto.createHash('sha256').update(fs.readFileSync(archive)).digest('hex');
    const files = await Fake.start('fake_service');
    await files.script([{ path: '/ollama-linux-amd64.tgz', body_file: archive, content_type: 'application/gzip' }]);
    const port = await freePort();
    const k = await Karvelt.start({ env: {
      OLLAMA_HOST: `127.0.0.1:${port}`,
      KARVELT_OLLAMA_URL: `${files.url}/ollama-linux-amd64.tgz`,
      KARVELT_OLLAMA_SHA256: sha.toUpperCase(),
    } });
    try {
      await k.waitForLine(/Ollama wurde gestartet/);  // the stand-in on PATH, which serves nothing
      assert.deepEqual(await k.call('start_ollama_setup', 'llama3.2:3b'), { started: true });
      const last = await until(async () => {
        const p = await k.call('get_ollama_setup_progress');
        return p.running ? null : p;
      }, { timeout: 40000, what: 'the installation' });
      assert.deepEqual(last, { running: false, step: 'Offline KI bereit!', percent: 100, done: true, error: '' }, k.lines.join('\n'));
      const size = fs.statSync(archive).size;
      const tot = Math.floor(size / 1048576);
      for (const line of ['[Ollama Setup] Lade Ollama-Installer herunter... (10%)',
        `[Ollama Setup] Lade Ollama... 1 MB / ${tot} MB (${10 + Math.floor(1048576 * 30 / size)}%)`,
        `[Ollama Setup] Lade Ollama... ${tot} MB / ${tot} MB (40%)`,
        '[Ollama Setup] Installiere Ollama... (42%)', '[Ollama Setup] Starte Ollama-Dienst... (50%)'])
        assert.ok(k.lines.includes(line), `${line}\n${k.lines.join('\n')}`);
      assert.ok(fs.statSync(path.join(k.userDir, 'ollama', 'bin', 'ollama')).mode & 0o100);
      assert.deepEqual(await k.call('get_ollama_status'), { running: true, has_model: true, models: ['llama3.2:3b'] });
    } finally {
      await k.stop();
      if (fs.existsSync(pidfile)) {
        try { process.kill(Number(fs.readFileSync(pidfile, 'utf8')), 'SIGTERM'); } catch { /* gone */ }
      }
      await files.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('Settings → KI → Ollama einrichten', { timeout: 120000 }, () => {
  after(closeBrowser);

  test('bar and step while the job runs, "already running" on a second click, the status refreshed when done', async () => {
    const ollama = await Fake.start('fake_ollama', ['--models', '']);
    const k = await Karvelt.start({ env: { OLLAMA_HOST: ollama.url } });
    try {
      await k.call('set_setting', 'last_seen_version', await k.call('get_version'));
      const lines = [{ status: 'pulling manifest' }];
      for (let i = 1; i <= 8; i++) lines.push({ status: 'pulling abc', total: 8 * 1048576, completed: i * 1048576 });
      await ollama.script([{ method: 'POST', path: '/api/pull', times: 1, chunked: true, chunk_delay_ms: 350, install: true, lines }]);
      const page = await openPage(k, 'main');
      await page.click('#settings-button');
      await page.click('.settings-tab[data-section="ai"]');
      // The status reads "loading" until the answer is in; the list fills with it.
      await page.waitForFunction(() => document.querySelector('#ai-ollama-models')?.textContent);
      assert.match(await page.textContent('#ai-ollama-models'), /Keine Modelle/);
      assert.equal(await page.inputValue('#ai-setup-model'), 'llama3.2:3b');
      await page.click('#ai-setup-start');
      await page.waitForFunction(() => /Lade llama3\.2:3b\.\.\. \d+%/.test(document.querySelector('#ai-setup-step')?.textContent || ''));
      assert.equal(await page.isVisible('#ai-setup-bar'), true);
      const mid = await page.evaluate(() => document.querySelector('#ai-setup-bar').value);
      assert.ok(mid >= 55 && mid < 100, `bar at ${mid}`);
      await screenshot(page, 'ollama-setup-running');
      await page.click('#ai-setup-start');
      await page.waitForFunction(() => document.querySelector('#ai-setup-result')?.textContent === 'Die Einrichtung läuft bereits.');
      await page.waitForFunction(() => document.querySelector('#ai-setup-result')?.textContent === 'Ollama ist eingerichtet.', null, { timeout: 20000 });
      assert.equal(await page.textContent('#ai-setup-step'), 'Offline KI bereit!');
      await page.waitForFunction(() => /llama3\.2:3b/.test(document.querySelector('#ai-ollama-models')?.textContent || ''));
      await screenshot(page, 'ollama-setup-done');

      // A failure shows its text.
      await ollama.script([{ method: 'POST', path: '/api/pull', times: 1, status: 500, body: { error: 'manifest missing' } }]);
      await page.fill('#ai-setup-model', 'phi3:mini');
      await page.press('#ai-setup-model', 'Enter');
      await page.waitForFunction(() => document.querySelector('#ai-setup-result')?.dataset.kind === 'error', null, { timeout: 20000 });
      assert.equal(await page.textContent('#ai-setup-result'), 'Einrichtung fehlgeschlagen: Modell konnte nicht geladen werden.');
      assert.deepEqual(page.karveltErrors, []);
      await closePage(page);
    } finally {
      await k.stop();
      await ollama.stop();
    }
  });

  test('English texts, and a job started elsewhere is followed when the page opens', async () => {
    const ollama = await Fake.start('fake_ollama', ['--models', '']);
    const k = await Karvelt.start({ env: { OLLAMA_HOST: ollama.url } });
    try {
      await k.call('set_setting', 'last_seen_version', await k.call('get_version'));
      await k.call('set_setting', 'lang', 'en');
      // The pull runs long enough (8 s) for the page to open and click while it runs,
      // also on a busy machine.
      await ollama.script([{ method: 'POST', path: '/api/pull', times: 1, chunked: true, chunk_delay_ms: 1000, install: true,
        lines: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map((status) => ({ status })) }]);
      assert.deepEqual(await k.call('start_ollama_setup'), { started: true });
      const page = await openPage(k, 'main');
      await page.click('#settings-button');
      await page.click('.settings-tab[data-section="ai"]');
      await page.waitForSelector('#ai-setup-start');
      assert.equal(await page.textContent('#ai-setup-start'), 'Set up Ollama');
      await page.waitForFunction(() => /llama3\.2:3b: /.test(document.querySelector('#ai-setup-step')?.textContent || ''));
      await page.click('#ai-setup-start');
      await page.waitForFunction(() => document.querySelector('#ai-setup-result')?.textContent === 'The setup is already running.');
      await page.waitForFunction(() => document.querySelector('#ai-setup-result')?.textContent === 'Ollama is set up.', null, { timeout: 30000 });
      assert.deepEqual(page.karveltErrors, []);
      await closePage(page);
    } finally {
      await k.stop();
      await ollama.stop();
    }
  });
});
