// The shell over the real HTTP bridge: call rules, the quit protocol, viewer and
// popout windows, settings across windows, the links the program hands out.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt, ROOT, sleep, tempDir, until, VERSION } from './lib/karvelt.js';

// The version lives in CMake's project(VERSION), which the build compiles in; the
// pages' package.json must state the same one.
test('package.json and CMakeLists.txt carry the same version', () => {
  const cmake = fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8');
  const m = /^project\(\s*karvelt\b[^)]*\bVERSION\s+([0-9][0-9A-Za-z.]*)/m.exec(cmake);
  assert.ok(m, 'project(karvelt VERSION ...) in CMakeLists.txt');
  assert.match(VERSION, /^\d+\.\d+\.\d+$/);
  assert.equal(VERSION, m[1]);
});

describe('bridge call rules', async () => {
  const k = await Karvelt.start();
  after(() => k.stop());

  test('answers the version and fails only the bad call', async () => {
    assert.equal(await k.call('get_version'), VERSION);
    const missing = await k.rawCall('main', 'get_setting', []);
    assert.equal(missing.status, 422);
    assert.match(missing.body.error, /key/);
    const wrongType = await k.rawCall('main', 'set_setting', [5, 'x']);
    assert.equal(wrongType.status, 422);
    assert.equal(await k.call('get_version'), VERSION);
  });

  test('unknown operations and windows are 404, a malformed body 422', async () => {
    assert.equal((await k.rawCall('main', 'no_such_op')).status, 404);
    assert.equal((await k.rawCall('viewer-9', 'get_version')).status, 404);
    // Viewer windows do not offer main-only operations.
    await k.call('open_viewer');
    assert.equal((await k.rawCall('viewer-1', 'get_version')).status, 404);
    const res = await fetch(`${k.url}/bridge/main/get_version`, {
      method: 'POST', headers: k.headers(), body: '{oops',
    });
    assert.equal(res.status, 422);
  });

  test('refuses requests without the token or with a foreign Host', async () => {
    const noToken = await fetch(`${k.url}/bridge/main/get_version`, { method: 'POST', body: '[]' });
    assert.equal(noToken.status, 401);
    const wrong = await fetch(`${k.url}/bridge/main/get_version`, {
      method: 'POST', body: '[]', headers: { 'X-Karvelt-Token': 'x'.repeat(32) },
    });
    assert.equal(wrong.status, 401);
    assert.equal((await fetch(`${k.url}/web_creator/index.html`)).status, 401);
    // A page elsewhere cannot reach the bridge by rebinding a name to 127.0.0.1.
    const http = await import('node:http');
    const status = await new Promise((resolve, reject) => {
      const u = new URL(k.url);
      const req = http.request({ host: u.hostname, port: u.port, path: '/bridge/main/get_version',
        method: 'POST', headers: { Host: 'evil.example:80', 'X-Karvelt-Token': k.token } },
        (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
      req.end('[]');
    });
    assert.equal(status, 403);
  });

  test('hands the token to a browser as a strict cookie and serves the pages', async () => {
    const res = await fetch(`${k.url}/?token=${k.token}`, { redirect: 'manual' });
    assert.equal(res.status, 303);
    assert.equal(res.headers.get('location'), '/web_creator/index.html');
    const cookie = res.headers.get('set-cookie');
    assert.match(cookie, /karvelt_token=[0-9a-f]{32}; Path=\/; HttpOnly; SameSite=Strict/);
    const page = await fetch(`${k.url}/web_creator/index.html`, { headers: { cookie: cookie.split(';')[0] } });
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /text\/html/);
    const escape = await fetch(`${k.url}/web_creator/..%2f..%2fetc/passwd`, { headers: k.headers() });
    assert.equal(escape.status, 404);
  });

  test('a slow call does not hold up another', async () => {
    // The theme request waits on an address that accepts but never answers, so it
    // runs into its time-out while get_version answers at once.
    const net = await import('node:net');
    const sockets = [];
    const silent = net.createServer((s) => sockets.push(s));
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    const k2 = await Karvelt.start({ env: { KARVELT_SERVICE_URL: `http://127.0.0.1:${silent.address().port}` } });
    try {
      const order = [];
      const slow = k2.call('check_seasonal_theme').then((v) => { order.push('theme'); return v; });
      await sleep(100);
      await k2.call('get_version').then(() => order.push('version'));
      assert.deepEqual(order, ['version']);
      assert.deepEqual(await slow, { active_theme: 'standard' });
      assert.deepEqual(order, ['version', 'theme']);
    } finally {
      await k2.stop();
      sockets.forEach((s) => s.destroy());
      silent.close();
    }
  });
});

describe('quit protocol', () => {
  test('one delivery at a time, then close after confirm_quit', async () => {
    const k = await Karvelt.start();
    try {
      await k.post('/test/eval-delay', 400);
      assert.equal(await k.closeWindow('main'), false);
      assert.equal(await k.closeWindow('main'), false);  // during the delivery: no second one
      await sleep(700);
      let main = await k.window('main');
      assert.deepEqual(main.scripts, ['window.__handleQuitRequest && window.__handleQuitRequest()']);
      assert.equal(await k.closeWindow('main'), false);  // delivery ended: asked again
      await until(async () => (await k.window('main')).scripts.length === 2);
      await k.post('/test/eval-delay', 0);
      assert.equal(await k.call('confirm_quit'), null);
      const { code } = await k.exited;
      assert.equal(code, 0);
    } finally {
      await k.stop();
    }
  });
});

describe('viewer and popout windows', () => {
  test('each open_viewer opens one more viewer with its own bridge', async () => {
    const k = await Karvelt.start();
    try {
      await k.call('open_viewer');
      await k.call('open_viewer');
      const ws = await k.windows();
      assert.deepEqual(ws.map((w) => w.id), ['main', 'viewer-1', 'viewer-2']);
      assert.equal(ws[1].title, 'Karvelt Viewer');
      assert.match(ws[1].page, /^file:\/\/.*\/web_creator\/viewer\.html$/);
      // A setting written in one window is read at once in the others.
      assert.equal(await k.callIn('viewer-2', 'set_setting', 'lang', 'en'), true);
      assert.equal(await k.call('get_setting', 'lang'), 'en');
      assert.equal(await k.callIn('viewer-1', 'get_setting', 'lang'), 'en');
    } finally {
      await k.stop();
    }
  });

  test('popout literal, reuse, and a new popout after closing', async () => {
    const k = await Karvelt.start();
    try {
      await k.call('open_viewer');
      const winPath = "C:\\Users\\Bob\\O'Brien's Notizen.md";
      const literal = "C:\\\\Users\\\\Bob\\\\O\\'Brien\\'s Notizen.md";
      assert.equal(await k.callIn('viewer-1', 'add_to_popout', winPath), null);
      let pop = await until(async () => {
        const p = await k.window('popout');
        return p && p.scripts.length === 1 && p;
      });
      assert.equal(pop.title, 'Kompendium');
      assert.match(pop.page, /\/web_creator\/viewer\.html#popout$/);
      assert.deepEqual(pop.scripts, [`setTimeout(() => window.addPopoutTab('${literal}'), 200)`]);

      await k.callIn('viewer-1', 'add_to_popout', '/lib/b.md');
      pop = await k.window('popout');
      assert.equal(pop.scripts[1], "if(window.addPopoutTab) window.addPopoutTab('/lib/b.md')");
      assert.equal((await k.windows()).filter((w) => w.id === 'popout').length, 1);

      assert.equal(await k.closeWindow('popout'), true);  // no closing handler
      await k.callIn('viewer-1', 'add_to_popout', '/lib/c.md');
      pop = await until(async () => {
        const p = await k.window('popout');
        return p && p.scripts.length === 1 && p;
      });
      assert.deepEqual(pop.scripts, ["setTimeout(() => window.addPopoutTab('/lib/c.md'), 200)"]);
    } finally {
      await k.stop();
    }
  });

  test('the popout prefers Viewer.html of the resource root', async () => {
    const k = await Karvelt.start({ withViewerHtml: true });
    try {
      await k.call('open_viewer');
      await k.callIn('viewer-1', 'add_to_popout', 'x.md');
      const pop = await until(() => k.window('popout'));
      assert.match(pop.page, /\/bundle\/Viewer\.html#popout$/);
    } finally {
      await k.stop();
    }
  });
});

describe('settings and first start', () => {
  test('has_run_before is false for the whole first run', async () => {
    const k = await Karvelt.start();
    try {
      assert.equal(await k.call('get_setting', 'lang'), null);
      assert.equal(await k.call('set_setting', 'lang', 'Würfel'), true);
      const notes = await k.call('get_release_notes');
      assert.equal(notes.version, VERSION);
      assert.equal(notes.has_run_before, false);
      assert.equal(fs.readFileSync(path.join(k.userDir, 'settings.json'), 'utf8'),
        '{\n  "lang": "Würfel"\n}');
    } finally {
      await k.stop();
    }
    const again = await Karvelt.start({ userFiles: { 'settings.json': '{"lang": "de"}' } });
    try {
      assert.equal((await again.call('get_release_notes')).has_run_before, true);
    } finally {
      await again.stop();
    }
  });

  test('without APPDATA the user folder is Karvelt in the home folder', async () => {
    const home = tempDir('karvelt-home-');
    const k = await Karvelt.start({ env: { APPDATA: undefined }, home });
    try {
      assert.equal(await k.call('set_setting', 'x', 1), true);
      assert.ok(fs.existsSync(path.join(home, 'Karvelt', 'settings.json')));
      assert.ok(fs.existsSync(path.join(home, 'Karvelt', 'webview_data')));
    } finally {
      await k.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});

describe('open_external_link', () => {
  test('hands only web and mail addresses to xdg-open, and always answers true', async () => {
    const bin = tempDir('karvelt-bin-');
    const log = path.join(bin, 'opened.txt');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`, { mode: 0o755 });
    const k = await Karvelt.start({ env: { PATH: `${bin}:${process.env.PATH}` } });
    try {
      for (const url of ['https://example.org/a?b=1&c=2', 'mailto:dm@example.org',
        'file:///etc/passwd', 'javascript:alert(1)', '-x', 'http://x/$(touch pwned)']) {
        assert.equal(await k.call('open_external_link', url), true);
      }
      await until(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').split('\n').length >= 4);
      await sleep(200);
      assert.deepEqual(fs.readFileSync(log, 'utf8').trim().split('\n').sort(), [
        'http://x/$(touch pwned)', 'https://example.org/a?b=1&c=2', 'mailto:dm@example.org']);
    } finally {
      await k.stop();
      fs.rmSync(bin, { recursive: true, force: true });
    }
    // No opener at all: still true.
    const k2 = await Karvelt.start({ env: { PATH: '/nonexistent' } });
    try {
      assert.equal(await k2.call('open_external_link', 'https://example.org'), true);
    } finally {
      await k2.stop();
    }
  });
});
