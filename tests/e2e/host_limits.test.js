// The headless host against hostile and careless clients: pages of another port,
// paths that try to leave their folder, deep JSON, thousands of idle connections,
// floods of slow calls, stalled and oversized requests. The host must refuse what it
// should before reading it, stay up, and keep its thread count at its pools' size.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { Karvelt, VERSION, sleep, until } from './lib/karvelt.js';
import { browser, closeBrowser, closePage, openPage } from './lib/browser.js';

after(closeBrowser);

function threadsOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    threads: Number(/^Threads:\s+(\d+)/m.exec(status)[1]),
    rssKb: Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]),
  };
}

// Sends raw bytes; resolves with what came back before the host closed (or `ms`).
function raw(k, bytes, { ms = 3000 } = {}) {
  const u = new URL(k.url);
  return new Promise((resolve) => {
    const s = net.connect(Number(u.port), u.hostname);
    let got = '';
    const t0 = Date.now();
    const done = (closed) => { clearTimeout(timer); s.destroy(); resolve({ text: got, closed, ms: Date.now() - t0 }); };
    const timer = setTimeout(() => done(false), ms);
    s.on('data', (d) => { got += d; });
    s.on('end', () => done(true));
    s.on('error', () => done(true));
    s.write(bytes);
  });
}

const statusOf = (text) => Number(/^HTTP\/1\.1 (\d{3})/.exec(text)?.[1]);
const deep = (n, inner = '1') => '['.repeat(n) + inner + ']'.repeat(n);

describe('requests from other pages', () => {
  let k, attacker, page;
  before(async () => {
    k = await Karvelt.start();
    // A page on another port of the same host: the same site, so the cookie goes along.
    attacker = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>other</title>');
    });
    await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  });
  after(async () => {
    if (page) await closePage(page);
    attacker.close();
    await k.stop();
  });

  test('a page of another port cannot write through the cookie; the host\'s own page can', async () => {
    page = await openPage(k, 'main');  // the browser now holds the cookie
    await page.goto(`http://127.0.0.1:${attacker.address().port}/`);
    const tried = await page.evaluate(async (target) => {
      const out = {};
      // no-cors: the page cannot read the answer, but the request would run.
      await fetch(`${target}/bridge/main/set_setting`, { method: 'POST', mode: 'no-cors', credentials: 'include',
        body: '["stolen","yes"]' }).catch(() => {});
      out.socket = await new Promise((resolve) => {
        const ws = new WebSocket(`${target.replace('http', 'ws')}/bridge/main`);
        ws.onopen = () => { ws.send(JSON.stringify({ id: 1, op: 'set_setting', args: ['stolen2', 'yes'] })); resolve('open'); };
        ws.onerror = () => resolve('refused');
      });
      return out;
    }, k.url);
    assert.equal(tried.socket, 'refused');
    await sleep(200);
    assert.equal(await k.call('get_setting', 'stolen'), null);
    assert.equal(await k.call('get_setting', 'stolen2'), null);

    await page.goto(k.pageUrl('main'));
    const own = await page.evaluate(async () => (await fetch('/bridge/main/set_setting', {
      method: 'POST', credentials: 'same-origin', body: '["mine","yes"]' })).status);
    assert.equal(own, 200);
    assert.equal(await k.call('get_setting', 'mine'), 'yes');
  });

  test('Origin and Sec-Fetch-Site decide for every state-changing request', async () => {
    const cookie = `karvelt_token=${k.token}`;
    const port = new URL(k.url).port;
    const cases = [
      [{ Origin: `http://127.0.0.1:${Number(port) + 1}` }, 403],
      [{ Origin: 'http://evil.example' }, 403],
      [{ Origin: 'null' }, 403],
      [{ 'Sec-Fetch-Site': 'cross-site' }, 403],
      [{ 'Sec-Fetch-Site': 'same-site' }, 403],
      [{ Origin: `http://127.0.0.1:${port}`, 'Sec-Fetch-Site': 'same-origin' }, 200],
      [{}, 200],
    ];
    for (const [headers, want] of cases) {
      const res = await fetch(`${k.url}/bridge/main/set_setting`, {
        method: 'POST', headers: { Cookie: cookie, ...headers }, body: '["probe","x"]' });
      assert.equal(res.status, want, JSON.stringify(headers));
    }
  });
});

describe('static files', () => {
  let k;
  before(async () => {
    k = await Karvelt.start({ withViewerHtml: true });
    // In a run from the source tree the credentials file sits in the top folder.
    fs.writeFileSync(path.join(k.bundle, 'karvelt_config.json'), '{"GROQ_API_KEY":"gsk_secret"}');
  });
  after(() => k.stop());

  test('paths that leave web_creator/ or templates/ are 404, the pages are served', async () => {
    const refused = [
      '/web_creator/..%2fkarvelt_config.json', '/web_creator/../karvelt_config.json',
      '/web_creator/%2e%2e/karvelt_config.json', '/web_creator/..%252fkarvelt_config.json',
      '/web_creator/..%5ckarvelt_config.json', '/web_creator/%c0%ae%c0%ae/karvelt_config.json',
      '/web_creator/index.html%00', '/templates/../karvelt_config.json', '/web_creator/..%2fkarvelt',
      '/karvelt_config.json', '/karvelt',
    ];
    for (const p of refused) {
      // fetch() would normalise "../" itself: send the path as it stands.
      const { text } = await raw(k, `GET ${p} HTTP/1.1\r\nHost: ${new URL(k.url).host}\r\nX-Karvelt-Token: ${k.token}\r\nConnection: close\r\n\r\n`);
      assert.equal(statusOf(text), 404, p);
      assert.doesNotMatch(text, /gsk_secret/, p);
    }
    for (const p of ['/web_creator/index.html', '/web_creator/js/bridge.js', '/Viewer.html']) {
      assert.equal((await k.get(p)).status, 200, p);
    }
  });
});

describe('JSON depth', () => {
  let k;
  before(async () => { k = await Karvelt.start(); });
  after(() => k.stop());

  test('100,000 levels over POST and the socket are refused; the process lives, nothing is written', async () => {
    const settingsFile = path.join(k.userDir, 'settings.json');
    for (const [op, args] of [['set_setting', `["k",${deep(100000)}]`],
      ['save_entity', `[{"type":"creature","data":{"name":"Tief","x":${deep(100000)}}}]`]]) {
      const res = await fetch(`${k.url}/bridge/main/${op}`, { method: 'POST', headers: k.headers(), body: args });
      assert.equal(res.status, 422, op);
      assert.match((await res.json()).error, /nested deeper than 256 levels/);
    }
    let deepObject = '';
    for (let i = 0; i < 10000; i++) deepObject += '{"a":';
    deepObject += '1' + '}'.repeat(10000);
    const res = await fetch(`${k.url}/bridge/main/save_entity`, { method: 'POST', headers: k.headers(),
      body: `[{"type":"creature","data":{"name":"Tief","x":${deepObject}}}]` });
    assert.equal(res.status, 422);

    const page = await openPage(k, 'main');
    try {
      const reply = await page.evaluate(async (text) => {
        const ws = new WebSocket(`ws://${location.host}/bridge/main`);
        await new Promise((r) => { ws.onopen = r; });
        const got = new Promise((r) => { ws.onmessage = (e) => r(JSON.parse(e.data)); });
        ws.send(text);
        return got;
      }, `{"id":"deep","op":"set_setting","args":["k",${deep(100000)}]}`);
      assert.equal(reply.id, 'deep');
      assert.equal(reply.status, 422);
    } finally {
      await closePage(page);
    }
    assert.equal(await k.call('get_version'), VERSION);
    // The page wrote its own setting meanwhile; the deep value is nowhere.
    const settings = fs.existsSync(settingsFile) ? fs.readFileSync(settingsFile, 'utf8') : '{}';
    assert.ok(settings.length < 1000, `settings.json holds ${settings.length} bytes`);
    assert.equal('k' in JSON.parse(settings), false);
    const creatures = path.join(k.library, 'creatures');
    assert.deepEqual(fs.existsSync(creatures) ? fs.readdirSync(creatures) : [], []);

    // A realistic statblock still saves.
    const statblock = { type: 'creature', data: { name: 'Wolf', actions: [{ name: 'Biss', attack: { bonus: 4,
      damage: [{ dice: '2d4+2', type: 'stechend', riders: [{ save: { dc: 11, ability: 'str', fail: ['prone'] } }] }] } }] } };
    const saved = await k.call('save_entity', statblock);
    assert.equal(saved.success, true, JSON.stringify(saved));
  });
});

describe('load and faults', () => {
  let k, silent;
  const held = [];
  before(async () => {
    // The theme check waits on an address that accepts and never answers.
    silent = net.createServer((s) => held.push(s));
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    k = await Karvelt.start({ env: { KARVELT_SERVICE_URL: `http://127.0.0.1:${silent.address().port}` } });
    await k.call('get_version');
  });
  after(async () => {
    held.forEach((s) => s.destroy());
    silent.close();
    await k.stop();
  });

  test('2,000 idle connections cost no thread and hold up no one', async () => {
    const start = threadsOf(k.proc.pid);
    const u = new URL(k.url);
    const sockets = await Promise.all(Array.from({ length: 2000 }, () => new Promise((resolve, reject) => {
      const s = net.connect(Number(u.port), u.hostname, () => resolve(s));
      s.on('error', reject);
    })));
    try {
      const t0 = Date.now();
      assert.equal(await k.call('get_version'), VERSION);
      assert.ok(Date.now() - t0 < 1000, `answered in ${Date.now() - t0} ms`);
      const loaded = threadsOf(k.proc.pid);
      // Start-up work (the engine loader, the Ollama probe) may still end a thread of
      // its own meanwhile; the connections must add none.
      assert.ok(loaded.threads <= start.threads, `threads ${start.threads} -> ${loaded.threads}`);
      assert.ok(loaded.rssKb - start.rssKb < 50 * 1024, `RSS grew by ${loaded.rssKb - start.rssKb} kB`);
    } finally {
      sockets.forEach((s) => s.destroy());
    }
  });

  test('a request past the body limit is 413 and one without the token 401, both before the body', async () => {
    const host = new URL(k.url).host;
    const big = await raw(k, `POST /bridge/main/set_setting HTTP/1.1\r\nHost: ${host}\r\nX-Karvelt-Token: ${k.token}\r\n` +
      `Content-Length: ${64 * 1024 * 1024 + 1}\r\n\r\n`);
    // No body is ever sent: a server that waited for it would answer only at the
    // body time-out (120 s), so an answer and a closed socket well inside raw()'s
    // 3 s show the check came first, also on a slow (ThreadSanitizer) build.
    assert.equal(statusOf(big.text), 413);
    assert.ok(big.closed && big.ms < 2500, `closed ${big.closed} after ${big.ms} ms`);
    const anon = await raw(k, `POST /bridge/main/set_setting HTTP/1.1\r\nHost: ${host}\r\nContent-Length: 250000000\r\n\r\n`);
    assert.equal(statusOf(anon.text), 401);
    assert.ok(anon.closed && anon.ms < 2500, `closed ${anon.closed} after ${anon.ms} ms`);
  });

  test('2,000 slow calls on one socket: bounded threads, quick calls still answered', async () => {
    const start = threadsOf(k.proc.pid).threads;
    const page = await openPage(k, 'main');
    try {
      const r = await page.evaluate(async () => {
        const ws = new WebSocket(`ws://${location.host}/bridge/main`);
        await new Promise((res) => { ws.onopen = res; });
        const replies = new Map();
        let quickAt = 0;
        const t0 = performance.now();
        const quick = new Promise((res) => {
          ws.onmessage = (e) => {
            const m = JSON.parse(e.data);
            replies.set(m.id, m);
            if (m.id === 'quick') { quickAt = performance.now() - t0; res(); }
          };
        });
        for (let i = 0; i < 2000; i++) ws.send(JSON.stringify({ id: i, op: 'check_seasonal_theme', args: [] }));
        ws.send(JSON.stringify({ id: 'quick', op: 'get_version', args: [] }));
        await quick;
        const busy = [...replies.values()].filter((m) => m.status === 503).length;
        ws.close();
        return { quickAt, busy, quickBody: replies.get('quick').body };
      });
      assert.equal(r.quickBody, VERSION);
      // The theme checks wait 5 s for their silent server; the quick call waits only for
      // the refusals queued before it on the socket.
      assert.ok(r.quickAt < 4000, `quick call answered after ${r.quickAt} ms`);
      assert.ok(r.busy > 1500, `${r.busy} refused`);
      assert.equal(threadsOf(k.proc.pid).threads, start, 'no thread per call');
    } finally {
      await closePage(page);
    }
  });

  test('a client that sends half a head and stalls is closed after the header time-out', async () => {
    const r = await raw(k, `GET /web_creator/index.html HTTP/1.1\r\nHost: ${new URL(k.url).host}\r\n`, { ms: 15000 });
    assert.equal(r.closed, true);
    assert.ok(r.ms >= 9000 && r.ms < 13000, `closed after ${r.ms} ms`);
  });
});
