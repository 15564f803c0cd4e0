// The desktop host end to end: the real program in WebKitGTK windows under Xvfb,
// driven through WebKitWebDriver. Covers the native bridge (results as JSON text with
// member order kept, rejected bad calls), the window's start script, the screenshot,
// windows the page may not open, recovery after the page's process dies, and the quit
// protocol up to the process's exit status.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Gui, guiSkip } from './lib/gui.js';
import { VERSION } from './lib/karvelt.js';
import { decodePng, palette } from './lib/png.js';

// A stand-in for the front page's quit question (it replaces the page's own): counts
// the requests and, once told to, says yes by calling confirm_quit.
const QUIT_HANDLER = `
  window.__quitRequests = 0;
  window.__handleQuitRequest = async () => {  // answers a promise, as page code often does
    window.__quitRequests += 1;
    if (!window.__sayYes) return;
    const post = (op, args) => window.webkit.messageHandlers.karvelt.postMessage(JSON.stringify({ op, args }));
    await post('set_setting', ['quit_requests_seen', window.__quitRequests]);
    await post('confirm_quit', []);
  };`;

describe('desktop host', { skip: guiSkip('GUI tests'), timeout: 120000 }, () => {
  let g;
  before(async () => { g = await Gui.start(); });
  after(async () => { if (g) await g.stop(); });

  test('the page knows its window and reaches the bridge natively', async () => {
    const globals = await g.exec('return [window.__KARVELT_WINDOW__, window.__KARVELT_TRANSPORT__]');
    assert.deepEqual(globals, ['main', 'native']);
    const r = await g.rawBridge({ op: 'get_version', args: [] });
    assert.equal(r.ok, true, r.error);
    assert.equal(r.text, JSON.stringify(VERSION));
    // args may be left out when the operation takes none
    assert.equal((await g.rawBridge({ op: 'get_version' })).value, VERSION);
  });

  test("the pages' modules load from file:// and pick the native transport", async () => {
    const page = await g.execAsync(`
      const done = arguments[0];
      import(new URL('js/bridge.js', location.href).href).then(
        async (m) => done([m.transport, m.windowId, await m.api.get_version()]), (e) => done(String(e)));`);
    assert.deepEqual(page, ['native', 'main', VERSION]);
  });

  test('results keep their member order and non-ASCII text', async () => {
    const value = { zeta: 1, alpha: { 'ß': 'Grüße 🐉', b: [1.5, null, true] }, mid: '' };
    assert.equal(await g.bridge('set_setting', 'gui_order', value), true);
    const r = await g.rawBridge({ op: 'get_setting', args: ['gui_order'] });
    assert.equal(r.text, JSON.stringify(value));
  });

  test('bad calls answer the same statuses and reasons as over HTTP', async () => {
    const cases = [
      { message: { op: 'get_setting', args: [] }, status: 422, error: /key/ },
      { message: { op: 'get_setting', args: [42] }, status: 422, error: /key/ },
      { message: { op: 'get_setting', args: 'theme' }, status: 422, error: /JSON list/ },
      { message: { op: 'get_version', args: [1] }, status: 422, error: /takes 0 arguments/ },
      { message: { op: 'no_such_op', args: [] }, status: 404, error: /^unknown operation no_such_op$/ },
      { message: { args: [] }, status: 422, error: /invalid bridge message/ },
      { message: '{"op": "get_version", ', raw: true, status: 422, error: /invalid bridge message/ },
      { message: { op: 'get_version', args: [] }, raw: true, status: 422, error: /JSON string/ },  // an object, not text
    ];
    for (const { message, raw, status, error } of cases) {
      const r = await g.rawBridge(message, { raw });
      assert.equal(r.ok, false, `${JSON.stringify(message)} should fail`);
      assert.equal(r.status, status, JSON.stringify(message));
      assert.match(r.error, error, JSON.stringify(message));
    }
    // bridge.js turns them into one error shape: message and status
    const shaped = await g.execAsync(`
      const done = arguments[0];
      import(new URL('js/bridge.js', location.href).href).then((m) => m.api.no_such_op()).then(
        () => done(null), (e) => done({ name: e.name, message: e.message, status: e.status }));`);
    assert.deepEqual(shaped, { name: 'BridgeError', message: 'unknown operation no_such_op', status: 404 });
    // the bridge still serves after failures
    assert.equal(await g.bridge('get_version'), VERSION);
  });

  test('overlapping calls are all answered', async () => {
    const answers = await g.execAsync(`
      const done = arguments[arguments.length - 1];
      const post = (op, args) => window.webkit.messageHandlers.karvelt.postMessage(JSON.stringify({ op, args }));
      Promise.all(Array.from({ length: 40 }, (_, i) =>
        i % 2 ? post('get_version', []) : post('get_setting', ['missing_' + i]))).then(
        (replies) => done(replies.map((r) => JSON.parse(r).body)), (e) => done(String(e)));`);
    assert.equal(answers.length, 40);
    answers.forEach((a, i) => assert.equal(a, i % 2 ? VERSION : null));
  });

  test('the screenshot shows the rendered main window', async (t) => {
    await g.waitFor(async () => g.exec('return document.documentElement.hasAttribute("data-karvelt-ready")'),
                    10000, 'front page rendered');
    const file = path.join(g.dir, 'main-window.png');
    const png = await g.screenshot(file);
    if (process.env.KARVELT_GUI_SHOT) fs.copyFileSync(file, process.env.KARVELT_GUI_SHOT);
    const img = decodePng(png);
    assert.ok(img.width >= 1000 && img.height >= 600, `screenshot ${img.width}x${img.height}`);
    const colours = palette(img);
    assert.ok(colours.parchment > 0.2 && colours.goldPixels > 300, `palette in the screenshot: ${JSON.stringify(colours)}`);
    t.diagnostic(`screenshot ${img.width}x${img.height} ${JSON.stringify(colours)}`);
  });

  test('the page opens no windows of its own and never leaves the local pages', async () => {
    const before = await g.handles();
    await g.exec(`
      window.open('viewer.html', '_blank');
      const click = (href, target) => {
        const a = document.createElement('a');
        a.href = href; if (target) a.target = target;
        document.body.appendChild(a); a.click(); a.remove();
      };
      click('viewer.html', '_blank');
      click('https://example.invalid/');  // .invalid: never resolves, should it get out`);
    await g.waitForLine(/^\[Karvelt\] Navigation verhindert: https:\/\/example\.invalid\/$/);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await g.handles(), before);
    assert.match(await g.exec('return location.href'), /\/web_creator\/index\.html$/);
  });

  test('a page whose process died is loaded again', async () => {
    await g.exec('window.__beforeCrash = true');
    const pid = g.proc.pid;
    const children = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/);
    const web = children.filter((c) => /WebKitWebProces/.test(fs.readFileSync(`/proc/${c}/comm`, 'utf8')));
    assert.ok(web.length >= 1, 'a web process runs beside the program');
    for (const c of web) process.kill(Number(c), 'SIGKILL');
    await g.waitForLine(/^\[Karvelt\] Seite abgestürzt, wird neu geladen: main$/);
    await g.connect();  // the driver ends its session with the page's process
    await g.waitFor(async () => (await g.exec('return document.readyState')) === 'complete' &&
      (await g.exec('return window.__beforeCrash === undefined')), 15000, 'reloaded page');
    assert.equal(await g.bridge('get_version'), VERSION);
  });

  test('closing the main window asks the page until it confirms, then the program exits 0', async () => {
    await g.exec(QUIT_HANDLER);
    // Not confirmed: every close is cancelled and asks the page again.
    for (let i = 1; i <= 2; i++) {
      await g.closeWindow();
      await g.connect();
      await g.waitFor(async () => (await g.exec('return window.__quitRequests')) === i, 10000, `quit request ${i}`);
      assert.equal((await g.handles()).length, 1);
      assert.equal(g.exitStatus(), null);
    }
    await g.exec('window.__sayYes = true');
    await g.closeWindow();
    assert.equal(await g.waitForExit(15000), 0);
    const settings = JSON.parse(fs.readFileSync(path.join(g.userDir, 'settings.json'), 'utf8'));
    assert.equal(settings.quit_requests_seen, 3);
    assert.ok(!g.lines.some((l) => l.includes('Quit-Dialog konnte nicht angezeigt werden')), g.lines.join('\n'));
  });
});
