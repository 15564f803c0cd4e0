// js/bridge.js in Chromium: the HTTP transport against the headless host (results,
// failures, trailing undefined arguments, the fragment token, the script stream) and
// the native transport against a stand-in message handler.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Karvelt, VERSION } from './lib/karvelt.js';
import { closeBrowser, closePage, openPage } from './lib/browser.js';

after(closeBrowser);

const SEEN = { 'settings.json': JSON.stringify({ last_seen_version: VERSION }) };

describe('HTTP transport', () => {
  let k;
  let page;
  after(async () => {
    if (page) await closePage(page);
    await k?.stop();
  });

  test('results, failures with the back end\'s message, trailing undefined dropped', async () => {
    k = await Karvelt.start({ userFiles: SEEN });
    page = await openPage(k, 'main');
    const r = await page.evaluate(async () => {
      const { api, windowId, transport } = await import('/web_creator/js/bridge.js');
      const failure = async (p) => p.then((v) => ({ resolved: v }), (e) => ({
        error: e instanceof Error, name: e.name, message: e.message, status: e.status, op: e.op }));
      return {
        windowId, transport,
        version: await api.get_version(),
        trailing: await api.get_version(undefined, undefined),
        set: await api.set_setting('probe', { b: 1, a: [1, 'ü'] }),
        get: await api.get_setting('probe'),
        missingArg: await failure(api.get_setting()),
        wrongType: await failure(api.get_setting(42)),
        unknownOp: await failure(api.no_such_operation()),
        thenable: typeof api.then,
      };
    });
    assert.equal(r.windowId, 'main');
    assert.equal(r.transport, 'http');
    assert.equal(r.version, VERSION);
    assert.equal(r.trailing, VERSION);
    assert.equal(r.set, true);
    assert.deepEqual(r.get, { b: 1, a: [1, 'ü'] });
    assert.deepEqual(Object.keys(r.get), ['b', 'a'], 'member order kept');
    assert.equal(r.missingArg.error, true);
    assert.equal(r.missingArg.name, 'BridgeError');
    assert.equal(r.missingArg.status, 422);
    assert.equal(r.missingArg.op, 'get_setting');
    assert.match(r.missingArg.message, /missing required argument: 'key'/);
    assert.equal(r.wrongType.status, 422);
    assert.equal(r.unknownOp.status, 404);
    assert.match(r.unknownOp.message, /unknown operation no_such_operation/);
    assert.equal(r.thenable, 'undefined', 'the proxy is not mistaken for a promise');
  });

  test('the cookie is HttpOnly; a token in the fragment is sent as X-Karvelt-Token and leaves the address bar', async () => {
    const p = await openPage(k, 'main', {
      waitFrame: false,
      bridge: 'post',
      beforeLoad: async (pg) => {
        pg.bridgeHeaders = [];
        pg.on('request', (req) => { if (req.url().includes('/bridge/')) pg.bridgeHeaders.push(req.headers()); });
      },
    });
    try {
      assert.equal(await p.evaluate(() => document.cookie), '', 'the page script cannot read the token');
      assert.ok(p.bridgeHeaders.length > 0);
      assert.ok(p.bridgeHeaders.every((h) => !('x-karvelt-token' in h)), 'no header without a fragment token');
      await p.goto(`${k.url}/web_creator/index.html?bridge=post#token=${k.token}`);
      await p.waitForSelector('html[data-karvelt-ready]', { state: 'attached' });
      p.bridgeHeaders.length = 0;
      assert.equal(await p.evaluate(async () => (await import('/web_creator/js/bridge.js')).api.get_version()), VERSION);
      assert.equal(p.bridgeHeaders.at(-1)['x-karvelt-token'], k.token);
      assert.equal(await p.evaluate(() => location.hash), '');
    } finally {
      await closePage(p);
    }
  });

  test('the window id comes from the query, else from the page', async () => {
    await k.call('open_viewer');
    await k.call('open_viewer');
    const cases = [['viewer-2', 'viewer-2'], ['popout', 'popout']];
    for (const [win, expected] of cases) {
      if (win === 'popout') await k.callIn('viewer-1', 'add_to_popout', '/x/a.md');
      const p = await openPage(k, win);
      try {
        assert.equal(await p.evaluate(async () => (await import('/web_creator/js/bridge.js')).windowId), expected);
        assert.match(await p.evaluate(() => location.search), new RegExp(`window=${expected}`), 'the redirect keeps the query');
      } finally {
        await closePage(p);
      }
    }
    const defaults = await openPage(k, 'main', { waitFrame: false });
    try {
      for (const [file, expected] of [['index.html', 'main'], ['viewer.html', 'viewer-1'], ['viewer.html#popout', 'popout']]) {
        await defaults.goto('about:blank');
        await defaults.goto(`${k.url}/web_creator/${file}`);
        assert.equal(await defaults.evaluate(async () => (await import('/web_creator/js/bridge.js')).windowId), expected, file);
      }
    } finally {
      await closePage(defaults);
    }
  });

  test('scripts the back end evaluates in the window run in the page, in order', async () => {
    // The quit request is the main window's script; a page without the handler
    // ignores it, so a stand-in handler counts the deliveries.
    await page.evaluate(() => {
      window.__delivered = 0;
      window.__handleQuitRequest = () => { window.__delivered += 1; };
    });
    await k.closeWindow('main');
    await k.closeWindow('main');
    await page.waitForFunction(() => window.__delivered === 2);
  });
});

// The script stream as the pages use it, read raw: numbered events, resuming, the end.
async function readEvents(k, windowId, { query = '', headers = {}, until }) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), 8000);
  const res = await fetch(`${k.url}/events/${windowId}${query}`, { headers: k.headers(headers), signal: ctrl.signal });
  let text = '';
  try {
    const decoder = new TextDecoder();
    for await (const chunk of res.body) {
      text += decoder.decode(chunk, { stream: true });
      if (until(text)) break;
    }
  } catch (err) {
    if (err.name !== 'AbortError') throw err;
  } finally {
    clearTimeout(timer);
    ctrl.abort();
  }
  return { status: res.status, text };
}

describe('popout scripts', () => {
  test('every path reaches addPopoutTab exactly as given, whatever it holds', async () => {
    const paths = [
      '/lib/line\nfeed.md', '/lib/carriage\rreturn.md', '/lib/ls\u2028ps\u2029.md', '/lib/</script><b>x.md',
      "/lib/Zwerg's Axt.md", 'C:\\lib\\back\\slash.md', '/lib/"quoted".md', '/lib/tab\there\u0007.md', '/lib/Eulenbär 🎲.md',
    ];
    const k = await Karvelt.start({ userFiles: SEEN });
    try {
      await k.call('open_viewer');
      for (const p of paths) await k.callIn('viewer-1', 'add_to_popout', p);
      const { scripts } = await k.window('popout');
      assert.equal(scripts.length, paths.length);
      const received = [];
      const run = new Function('window', 'setTimeout', scripts.join(';\n'));
      run({ addPopoutTab: (p) => received.push(p) }, (fn) => fn());
      // The first tab waits for the page to load, so only the set is fixed, not the order.
      assert.deepEqual([...received].sort(), [...paths].sort());
      for (const script of scripts) assert.doesNotMatch(script, /[\n\r\u2028\u2029]|<\//);
    } finally {
      await k.stop();
    }
  });
});

describe('script stream of the headless host', () => {
  test('numbered events; from=N and Last-Event-ID resume; closing the window ends the stream', async () => {
    const k = await Karvelt.start({ userFiles: SEEN });
    try {
      await k.call('open_viewer');
      await k.callIn('viewer-1', 'add_to_popout', '/a/Eins.md');
      await k.callIn('viewer-1', 'add_to_popout', "C:\\b\\Zwei's.md");
      const all = await readEvents(k, 'popout', { query: '?from=0', until: (t) => t.includes('id: 2') && t.endsWith('\n\n') });
      assert.equal(all.status, 200);
      const events = [...all.text.matchAll(/id: (\d+)\ndata: (.*)\n\n/g)].map((m) => [Number(m[1]), JSON.parse(m[2])]);
      assert.deepEqual(events, [
        [1, "setTimeout(() => window.addPopoutTab('/a/Eins.md'), 200)"],
        [2, "if(window.addPopoutTab) window.addPopoutTab('C:\\\\b\\\\Zwei\\'s.md')"],
      ]);
      const resumed = await readEvents(k, 'popout', { headers: { 'Last-Event-ID': '1' }, until: (t) => t.includes('id: 2') });
      assert.doesNotMatch(resumed.text, /id: 1\n/);
      assert.match(resumed.text, /id: 2\n/);

      const live = readEvents(k, 'popout', { until: (t) => t.includes('event: closed') });
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(await k.closeWindow('popout'), true);
      const ended = await live;
      assert.doesNotMatch(ended.text, /^id:/m, 'a stream without from= starts with what comes next');
      assert.match(ended.text, /event: closed/);

      assert.equal((await readEvents(k, 'nowhere', { until: () => true })).status, 404);
      const res = await fetch(`${k.url}/events/main`);
      assert.equal(res.status, 401, 'the stream needs the token');
      await res.body?.cancel();
    } finally {
      await k.stop();
    }
  });
});

describe('native transport', () => {
  test('one JSON string per call, JSON string replies, rejections keep their message; no event stream', async () => {
    const k = await Karvelt.start({ userFiles: SEEN });   // serves the page files only
    let page;
    try {
      page = await openPage(k, 'main', {
        waitFrame: false,
        beforeLoad: async (p) => {
          await p.route('**/js/widgets/*.js', (route) => route.fulfill({ status: 404, body: '' }));
          await p.addInitScript((version) => {
          window.__posted = [];
          window.__KARVELT_WINDOW__ = 'viewer-7';
          const answers = {
            get_version: JSON.stringify(version),
            get_setting: 'null',
            check_seasonal_theme: '{"active_theme":"Halloween"}',
            get_release_notes: JSON.stringify({ version, de: ['Eins'], en: ['One'], has_run_before: true }),
            echo_order: '{"z":1,"a":2}',
          };
          window.webkit = { messageHandlers: { karvelt: { postMessage(message) {
            window.__posted.push(message);
            const { op } = JSON.parse(message);
            const envelope = (status, body) => `{"id":null,"status":${status},"body":${body}}`;
            if (op === 'explode') return Promise.resolve(envelope(500, '{"error":"kaputt: Datei fehlt"}'));
            return Promise.resolve(envelope(200, op in answers ? answers[op] : 'null'));
          } } } };
          }, VERSION);
        },
      });
      await page.waitForSelector('html[data-karvelt-ready]', { state: 'attached' });
      const r = await page.evaluate(async () => {
        const { api, windowId, transport } = await import('/web_creator/js/bridge.js');
        const before = window.__posted.length;
        const order = await api.echo_order('x', undefined);
        const failed = await api.explode(1, { b: 2 }).then(() => null, (e) => ({ message: e.message, name: e.name, status: e.status }));
        return { windowId, transport, order: Object.keys(order), failed, posted: window.__posted.slice(before),
                 events: document.documentElement.dataset.events, all: window.__posted.map((m) => JSON.parse(m).op) };
      });
      assert.equal(r.windowId, 'viewer-7');
      assert.equal(r.transport, 'native');
      assert.deepEqual(r.order, ['z', 'a']);
      assert.deepEqual(r.failed, { message: 'kaputt: Datei fehlt', name: 'BridgeError', status: 500 });
      assert.deepEqual(r.posted, ['{"op":"echo_order","args":["x"]}', '{"op":"explode","args":[1,{"b":2}]}']);
      assert.equal(r.events, 'native');
      assert.ok(r.all.includes('get_setting') && r.all.includes('check_seasonal_theme'), 'the frame starts over the native transport');
      await page.waitForSelector('html[data-theme="halloween"]', { state: 'attached' });
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      if (page) await closePage(page);
      await k.stop();
    }
  });
});
