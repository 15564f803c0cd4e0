// The bridge over the headless host's WebSocket, as pages in a browser use it: the
// same answers as POST, calls that overlap, and sockets only for the program's own
// origin.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { Karvelt, VERSION } from './lib/karvelt.js';
import { openPage, closeBrowser, closePage } from './lib/browser.js';

// Sends raw socket messages from the page and collects the replies by id.
async function socketCalls(page, windowId, messages) {
  return page.evaluate(async ({ windowId, messages }) => {
    const ws = new WebSocket(`ws://${location.host}/bridge/${windowId}`);
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    const replies = [];
    const done = new Promise((resolve) => {
      ws.onmessage = (e) => { replies.push(JSON.parse(e.data)); if (replies.length === messages.length) resolve(); };
    });
    for (const m of messages) ws.send(typeof m === 'string' ? m : JSON.stringify(m));
    await done;
    ws.close();
    return replies;
  }, { windowId, messages });
}

describe('bridge socket', () => {
  let k, page, silent, sockets = [];
  before(async () => {
    // An address that accepts and never answers: the theme call waits for its time-out.
    silent = net.createServer((s) => sockets.push(s));
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    k = await Karvelt.start({ env: { KARVELT_SERVICE_URL: `http://127.0.0.1:${silent.address().port}` } });
    page = await openPage(k, 'main');
  });
  after(async () => {
    await closePage(page);
    await closeBrowser();
    await k.stop();
    sockets.forEach((s) => s.destroy());
    silent.close();
  });

  test('answers as POST does, call by call', async () => {
    const replies = await socketCalls(page, 'main', [
      { id: 1, op: 'get_version', args: [] },
      { id: 2, op: 'get_setting', args: [] },
      { id: 'x', op: 'no_such_op', args: [] },
      { id: 4, op: 'set_setting', args: ['lang', 'Würfel'] },
      '{not json',
    ]);
    const byId = Object.fromEntries(replies.map((r) => [r.id, r]));
    assert.deepEqual(byId[1], { id: 1, status: 200, body: VERSION });
    assert.equal(byId[2].status, 422);
    assert.match(byId[2].body.error, /missing required argument: 'key'/);
    assert.equal(byId.x.status, 404);
    assert.deepEqual(byId[4].body, true);
    assert.equal(byId.null.status, 422);
    assert.equal(await k.call('get_setting', 'lang'), 'Würfel');
  });

  test('a slow call does not hold up the next one on the same socket', async () => {
    const replies = await socketCalls(page, 'main', [
      { id: 'slow', op: 'check_seasonal_theme', args: [] },
      { id: 'fast', op: 'get_version', args: [] },
    ]);
    assert.deepEqual(replies.map((r) => r.id), ['fast', 'slow']);
    assert.deepEqual(replies[1].body, { active_theme: 'standard' });
  });

  test('the page bridge uses the socket once it is open', async () => {
    const used = await page.evaluate(async () => {
      const { api } = await import('/web_creator/js/bridge.js');
      const before = performance.getEntriesByType('resource').filter((e) => e.name.includes('/bridge/main/')).length;
      for (let i = 0; i < 20; i++) await api.get_version();
      const after = performance.getEntriesByType('resource').filter((e) => e.name.includes('/bridge/main/')).length;
      return after - before;
    });
    assert.equal(used, 0);  // no POST went out for those calls
  });

  test('refuses a foreign origin, a missing token and an unknown window', async () => {
    const upgrade = (path, headers) => new Promise((resolve, reject) => {
      const u = new URL(k.url);
      const req = http.request({ host: u.hostname, port: u.port, path, agent: false, headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...headers } });
      req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
      req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
      req.end();
    });
    assert.equal(await upgrade('/bridge/main', { 'X-Karvelt-Token': k.token }), 101);
    assert.equal(await upgrade('/bridge/main', { 'X-Karvelt-Token': k.token, Origin: 'http://evil.example' }), 401);
    assert.equal(await upgrade('/bridge/main', {}), 401);
    assert.equal(await upgrade('/bridge/viewer-7', { 'X-Karvelt-Token': k.token }), 404);
  });
});
