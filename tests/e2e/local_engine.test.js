// The in-process engine through the real program: the loader at start, the model
// download window (recorded by the headless toolkit) started from the bridge, the NPC
// chat answered by the engine without a Groq key, and `--download-model` from a
// terminal. The model is the build's small random test model, served by the service
// stand-in.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { BUILD_DIR, Karvelt, makeBundle, tempDir, until } from './lib/karvelt.js';
import { Fake } from './lib/fakes.js';
import { openPage, closePage, closeBrowser, screenshot } from './lib/browser.js';

const TINY = path.join(BUILD_DIR, 'fixtures', 'tiny-llama.gguf');
const MODEL_REL = path.join('library', 'models', 'mistral-7b-instruct.gguf');
const haveModel = fs.existsSync(TINY);
if (!haveModel && process.env.CI === 'true') throw new Error(`no test model at ${TINY}`);
const skip = haveModel ? false : `no test model at ${TINY} (a build without llama.cpp)`;

const NPC = { name: 'Brom', race: 'Zwerg', description: 'Ein mürrischer Schmied.' };

describe('in-process engine', { skip, timeout: 120000 }, () => {
  let service;
  before(async () => { service = await Fake.start('fake_service'); });
  after(async () => {
    await closeBrowser();
    if (service) await service.stop();
  });

  const serve = async (rule) => {
    await service.reset();
    await service.script([{ method: 'GET', path: '/model.gguf', ...rule }]);
  };
  const serveModel = (extra = {}) => serve({ body_file: TINY, ...extra });

  test('start-up loads a present model; the NPC chat answers through it without a Groq key', async () => {
    const cwd = tempDir('karvelt-cwd-');
    fs.mkdirSync(path.dirname(path.join(cwd, MODEL_REL)), { recursive: true });
    fs.copyFileSync(TINY, path.join(cwd, MODEL_REL));
    const k = await Karvelt.start({ cwd, env: { GROQ_API_KEY: undefined } });
    try {
      await k.waitForLine(/^\[AI\] Lokale Engine bereit!$/, 30000);
      const loading = k.lines.filter((l) => l === '[AI] Lade lokales Modell in den RAM...');
      assert.equal(loading.length, 1);
      assert.deepEqual(await k.call('get_local_model_status'),
        { present: true, loaded: true, downloading: false, path: path.join(cwd, MODEL_REL) });
      for (const message of ['Was kostet ein Schwert?', 'User: erzähl\n\nmehr']) {
        const answer = await k.call('chat_with_npc', NPC, message, [], null);
        assert.equal(typeof answer, 'string');
        assert.ok(!answer.includes('User:') && !answer.includes('\n\n'), JSON.stringify(answer));
        assert.notEqual(answer, '**Stille.** (KI nicht bereit)');
      }
      // A second start of the download finds the model and only loads (already loaded).
      assert.equal(await k.call('download_local_model'), true);
      await k.waitForLine(/^\[AI\] Modell schon da\.$/);
      assert.deepEqual((await k.get('/test/tool-windows')).body, []);
    } finally {
      await k.stop();
      fs.rmSync(cwd, { recursive: true, force: true });
    }
  });

  test('the download window from Settings: progress, done, the engine loads', async () => {
    await serveModel({ chunk_delay_ms: 15 });
    const k = await Karvelt.start({ env: { KARVELT_MODEL_URL: `${service.url}/model.gguf`, GROQ_API_KEY: undefined } });
    try {
      await k.waitForLine(/^\[AI\] Lokales Modell fehlt\. Bitte über Download-Funktion herunterladen\.$/);
      assert.deepEqual(await k.call('get_local_model_status'),
        { present: false, loaded: false, downloading: false, path: path.join(k.cwd, MODEL_REL) });
      assert.equal(await k.call('download_local_model'), true);
      assert.equal(await k.call('download_local_model'), false, 'one download window at a time');
      const mid = await until(async () => {
        const [w] = (await k.get('/test/tool-windows')).body;
        const status = w && w.widgets.find((x) => x.name === 'status');
        return status && /^\d+% geladen \(\d+ MB\)$/.test(status.text) && w;
      }, { what: 'a progress text' });
      assert.equal(mid.title, 'Karvelt AI Setup');
      assert.equal(mid.open, true);
      assert.equal((await k.call('get_local_model_status')).downloading, true);
      await k.waitForLine(/^\[AI\] Lokale Engine bereit!$/, 30000);
      const [done] = (await k.get('/test/tool-windows')).body;
      assert.equal(done.open, false);
      const status = done.widgets.find((x) => x.name === 'status');
      assert.equal(status.text, 'Download fertig! Entpacke/Lade...');
      assert.equal(status.color, 'green');
      assert.equal(done.widgets.find((x) => x.name === 'bar').value, 100);
      assert.deepEqual(fs.readFileSync(path.join(k.cwd, MODEL_REL)), fs.readFileSync(TINY));
      assert.ok(!fs.existsSync(path.join(k.cwd, MODEL_REL + '.part')));
      const s = await until(async () => {
        const st = await k.call('get_local_model_status');
        return !st.downloading && st;
      }, { what: 'the download thread to end' });
      assert.equal(s.loaded, true);
    } finally {
      await k.stop();
    }
  });

  test('a broken download: red text, the window stays, the .part file stays, no model', async () => {
    await serveModel({ cut_after_bytes: 3 * 1048576 + 5 });
    const k = await Karvelt.start({ env: { KARVELT_MODEL_URL: `${service.url}/model.gguf` } });
    try {
      assert.equal(await k.call('download_local_model'), true);
      const w = await until(async () => {
        const [win] = (await k.get('/test/tool-windows')).body;
        const st = win && win.widgets.find((x) => x.name === 'status');
        return st && st.text.startsWith('Fehler: ') && win;
      }, { what: 'the failure text' });
      assert.equal(w.widgets.find((x) => x.name === 'status').color, 'red');
      assert.equal(w.open, true);
      await k.waitForLine(/^\[DOWNLOAD ERROR\] /);
      assert.equal(fs.statSync(path.join(k.cwd, MODEL_REL + '.part')).size, 3 * 1048576);
      assert.ok(!fs.existsSync(path.join(k.cwd, MODEL_REL)));
      assert.equal((await k.call('get_local_model_status')).present, false);
      assert.equal(await k.call('download_local_model'), false, 'the failed window is still open');
      assert.equal((await k.post(`/test/tool-windows/${w.id}/close`)).body, true);
      await until(async () => !(await k.call('get_local_model_status')).downloading, { what: 'the slot to free' });
      assert.equal(await k.call('download_local_model'), true, 'closed: a new download may start');
    } finally {
      await k.stop();
    }
  });

  test('Settings → KI shows the local model and its download button (German and English)', async () => {
    await serveModel({ chunk_delay_ms: 20 });
    const k = await Karvelt.start({ env: { KARVELT_MODEL_URL: `${service.url}/model.gguf`, GROQ_API_KEY: undefined } });
    const openAiSettings = async () => {
      const page = await openPage(k, 'main');
      await page.click('#settings-button');
      await page.click('.settings-tab[data-section="ai"]');
      return page;
    };
    try {
      await k.call('set_setting', 'last_seen_version', await k.call('get_version'));
      await k.call('set_setting', 'lang', 'en');
      let page = await openAiSettings();
      await page.waitForSelector('#local-model-status[data-state="none"]');
      assert.equal(await page.textContent('#local-model-status'), 'Not downloaded');
      assert.equal(await page.textContent('#local-model-download'), 'Download local model');
      assert.deepEqual(page.karveltErrors, []);
      await closePage(page);

      await k.call('set_setting', 'lang', 'de');
      page = await openAiSettings();
      await page.waitForSelector('#local-model-status[data-state="none"]');
      assert.equal(await page.textContent('#local-model-status'), 'Nicht heruntergeladen');
      assert.equal(await page.textContent('#local-model-download'), 'Lokales Modell herunterladen');
      await page.locator('.ai-settings-local').scrollIntoViewIfNeeded();
      await screenshot(page, 'local-model-missing');
      await page.click('#local-model-download');
      await page.waitForSelector('#local-model-note[data-kind="ok"]');
      assert.equal(await page.textContent('#local-model-note'), 'Das Download-Fenster ist geöffnet.');
      // Polled while the download runs, until the model is present and loaded.
      await page.waitForFunction(
        () => document.querySelector('#local-model-status')?.textContent === 'Vorhanden und geladen', null, { timeout: 30000 });
      assert.equal(await page.isDisabled('#local-model-download'), true);
      await page.locator('.ai-settings-local').scrollIntoViewIfNeeded();
      await screenshot(page, 'local-model-loaded');
      assert.deepEqual(page.karveltErrors, []);
      await closePage(page);
    } finally {
      await k.stop();
    }
  });

  // `karvelt --download-model` without a display: the window's texts as lines; the
  // process ends with the window.
  function downloadMode(env) {
    const dir = tempDir('karvelt-dl-');
    const exe = makeBundle(path.join(dir, 'bundle'));
    const childEnv = { ...process.env, APPDATA: path.join(dir, 'appdata'), HOME: path.join(dir, 'home'),
      KARVELT_SERVICE_URL: 'http://127.0.0.1:9', OLLAMA_HOST: '127.0.0.1:9', ...env };
    delete childEnv.DISPLAY;
    delete childEnv.WAYLAND_DISPLAY;
    const proc = spawn(exe, ['--download-model'], { cwd: dir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    readline.createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
    const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
    return { dir, proc, lines, exited };
  }

  // The exit status, or 'timeout'.
  async function exitWithin(run, ms) {
    let timer;
    const late = new Promise((r) => { timer = setTimeout(() => r('timeout'), ms); });
    try { return await Promise.race([run.exited, late]); } finally { clearTimeout(timer); }
  }

  test('--download-model from a terminal: progress lines, exit 0 with the model in place', async () => {
    await serveModel();
    const run = downloadMode({ KARVELT_MODEL_URL: `${service.url}/model.gguf` });
    try {
      const code = await exitWithin(run, 30000);
      assert.equal(code, 0, run.lines.join('\n'));
      const progress = run.lines.filter((l) => /^\[DOWNLOAD\] \d+% geladen/.test(l));
      assert.ok(progress.length >= 2 && progress.length <= 101, run.lines.join('\n'));
      assert.ok(run.lines.includes('[DOWNLOAD] 100% geladen (8 MB)'), run.lines.join('\n'));
      assert.ok(run.lines.includes('[DOWNLOAD] Download fertig! Entpacke/Lade...'));
      assert.deepEqual(fs.readFileSync(path.join(run.dir, MODEL_REL)), fs.readFileSync(TINY));
    } finally {
      if (run.proc.exitCode === null) run.proc.kill('SIGKILL');
      fs.rmSync(run.dir, { recursive: true, force: true });
    }
  });

  test('--download-model from a terminal: a failure is printed and ends with status 1', async () => {
    await serve({ status: 404, body: 'gone' });
    const run = downloadMode({ KARVELT_MODEL_URL: `${service.url}/model.gguf` });
    try {
      const code = await exitWithin(run, 30000);
      assert.equal(code, 1, run.lines.join('\n'));
      assert.ok(run.lines.includes('[DOWNLOAD] Fehler: HTTP 404'), run.lines.join('\n'));
      assert.ok(run.lines.includes('[DOWNLOAD ERROR] HTTP 404'));
      assert.ok(!fs.existsSync(path.join(run.dir, MODEL_REL)));
    } finally {
      if (run.proc.exitCode === null) run.proc.kill('SIGKILL');
      fs.rmSync(run.dir, { recursive: true, force: true });
    }
  });
});
