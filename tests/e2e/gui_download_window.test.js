// The model download window as a real GTK window beside the WebKitGTK main window
// (Xvfb): opened from the page's native bridge, 400 x 150 and centred on the
// 1600 x 1000 screen, a screenshot mid-download, then the done text, the window
// closing itself and the engine loaded.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Gui, guiUnavailable, keyboardUnavailable } from './lib/gui.js';
import { Fake } from './lib/fakes.js';
import { BUILD_DIR } from './lib/karvelt.js';
import { SCREENSHOT_DIR } from './lib/browser.js';

const TINY = path.join(BUILD_DIR, 'fixtures', 'tiny-llama.gguf');
const haveScrot = spawnSync('sh', ['-c', 'command -v scrot'], { encoding: 'utf8' }).status === 0;
if (process.env.CI === 'true' && (!haveScrot || !fs.existsSync(TINY)))
  throw new Error('the download window test needs scrot and the test model');
const unavailable = guiUnavailable() || keyboardUnavailable() ||
  (!haveScrot && 'scrot missing (Debian package scrot)') || (!fs.existsSync(TINY) && `no test model at ${TINY}`);
if (unavailable) console.log(`# GUI download window test skipped: ${unavailable}`);

const TITLE = 'Karvelt AI Setup';

describe('the model download window on the desktop', { skip: unavailable || false, timeout: 120000 }, () => {
  let g, service;
  before(async () => {
    service = await Fake.start('fake_service');
    // About 140 pieces of 64 KiB, 30 ms apart: a few seconds of visible progress.
    await service.script([{ method: 'GET', path: '/model.gguf', body_file: TINY, chunk_delay_ms: 30 }]);
    g = await Gui.start({ env: { KARVELT_MODEL_URL: `${service.url}/model.gguf`, GROQ_API_KEY: undefined } });
  });
  after(async () => {
    if (g) await g.stop();
    if (service) await service.stop();
  });

  test('opens from the bridge, shows the progress, closes itself and the engine loads', async () => {
    assert.equal(await g.bridge('download_local_model'), true);
    const id = await g.nativeWindow(TITLE);
    const geometry = await g.xdo('getwindowgeometry', '--shell', id);
    const geo = Object.fromEntries(geometry.split('\n').map((l) => l.split('=')));
    assert.equal(Number(geo.WIDTH), 400);
    assert.equal(Number(geo.HEIGHT), 150);
    assert.equal(Number(geo.X), 1600 / 2 - 200);
    assert.equal(Number(geo.Y), 1000 / 2 - 75);
    assert.equal(await g.bridge('download_local_model'), false, 'one download window at a time');

    await new Promise((r) => setTimeout(r, 1500));  // some progress to see
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    const shot = path.join(SCREENSHOT_DIR, 'model-download-window.png');
    await new Promise((resolve, reject) => execFile('scrot', ['--overwrite', '-a',
      `${geo.X},${geo.Y},${geo.WIDTH},${geo.HEIGHT}`, shot], { env: g.env }, (e) => (e ? reject(e) : resolve())));
    const png = fs.readFileSync(shot);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), 400);
    assert.equal(png.readUInt32BE(20), 150);

    await g.waitFor(async () => !(await g.nativeWindowShown(TITLE)), 30000, 'the window to close itself');
    await g.waitFor(async () => (await g.bridge('get_local_model_status')).loaded, 30000, 'the engine to load');
    assert.ok(g.lines.includes('[AI] Lokale Engine bereit!'), g.lines.join('\n'));
    assert.deepEqual(fs.readFileSync(path.join(g.cwd, 'library', 'models', 'mistral-7b-instruct.gguf')),
      fs.readFileSync(TINY));
  });
});
