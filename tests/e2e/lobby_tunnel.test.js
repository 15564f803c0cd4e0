// The lobby inside the headless program: the bridge rows, the DM broadcasts reaching
// every player, notifications in every window, and the tunnel through a stand-in
// ngrok agent placed first on PATH (tests/fakes/fake_ngrok.cpp).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { io } from 'socket.io-client';
import { Karvelt, BUILD_DIR, tempDir, until } from './lib/karvelt.js';
import { openPage, closePage, closeBrowser } from './lib/browser.js';

const TOKEN = 'ngrok-tok-5f1e9c2a';

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
function portOpen(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.on('connect', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}
// A folder holding "ngrok" (the stand-in), for the front of PATH.
function agentDir() {
  const dir = tempDir('karvelt-ngrok-');
  fs.symlinkSync(path.join(BUILD_DIR, 'fake_ngrok'), path.join(dir, 'ngrok'));
  return dir;
}
const records = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map(JSON.parse) : []);
function filesContaining(dir, needle) {
  const hits = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    const p = path.join(entry.parentPath ?? entry.path, entry.name);
    if (entry.isFile() && fs.readFileSync(p, 'latin1').includes(needle)) hits.push(p);
  }
  return hits;
}

async function startWithAgent(mode = 'ok', { withAgent = true } = {}) {
  const bin = agentDir();
  const record = path.join(bin, 'record.jsonl');
  const k = await Karvelt.start({
    env: {
      PATH: withAgent ? `${bin}:${process.env.PATH}` : '/usr/bin:/bin',
      NGROK_AUTH_TOKEN: TOKEN, FAKE_NGROK_EXPECT_TOKEN: TOKEN, FAKE_NGROK_RECORD: record, FAKE_NGROK_MODE: mode,
    },
  });
  return { k, record, bin };
}

describe('lobby in the program', () => {
  let k, record, port, url;
  const clients = [];
  before(async () => {
    ({ k, record } = await startWithAgent());
    port = await freePort();
  });
  after(async () => {
    for (const c of clients) c.disconnect();
    await k.stop();
  });

  test('start_lobby answers "maintenance": no port, no agent; close_maintenance is null', async () => {
    const before = await portOpen(5000);
    assert.equal(await k.call('start_lobby'), 'maintenance');
    assert.equal(await k.call('close_maintenance'), null);
    assert.equal(await portOpen(5000), before, 'the lobby port stays as it was');
    assert.deepEqual(records(record), []);
    assert.deepEqual(await k.call('get_connected_players'), {});
  });

  test('start opens the tunnel with the token only in the agent\'s environment', async () => {
    const r = await k.post('/test/lobby/start', { port });
    assert.equal(r.status, 200);
    url = r.body.url;
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(r.body.port, port);
    const recs = records(record);
    assert.equal(recs.length, 1);
    assert.deepEqual(recs[0].argv.slice(1), ['http', String(port), '--log', 'stdout', '--log-format', 'json']);
    assert.equal(recs[0].token, true);
    assert.ok(!recs[0].argv.join(' ').includes(TOKEN));
    assert.ok(!k.lines.join('\n').includes(TOKEN), 'token not logged');
    assert.deepEqual(filesContaining(k.appdata, TOKEN), []);
    // The page reaches the player through the tunnel.
    const page = await fetch(url + '/');
    assert.equal(page.status, 200);
    assert.match(await page.text(), /Spieler-Lobby/);

    // A second start touches nothing.
    const again = await k.post('/test/lobby/start', { port });
    assert.equal(again.body.url, url);
    assert.equal(records(record).length, 1);
  });

  test('every DM broadcast reaches every player; notifications reach every window', async () => {
    const base = `http://127.0.0.1:${port}`;
    for (const transports of [['websocket'], ['polling', 'websocket'], ['polling']]) {
      const s = io(base, { transports, reconnection: false, forceNew: true });
      s.events = [];
      s.onAny((e, d) => s.events.push([e, d]));
      await new Promise((r, j) => { s.once('connect', r); s.once('connect_error', j); });
      clients.push(s);
    }
    await k.call('open_viewer');
    await until(async () => (await k.windows()).length === 2, { what: 'viewer' });
    clients[0].emit('join_game', { name: 'Anna' });
    clients[1].emit('join_game', { name: '<Bo>' });
    await until(async () => Object.keys(await k.call('get_connected_players')).length === 2, { what: 'joins' });
    const players = await k.call('get_connected_players');
    assert.deepEqual(Object.values(players).sort(), ['&lt;Bo&gt;', 'Anna']);

    await k.call('send_text_to_lobby', 'Willkommen! 🎲');
    await k.call('send_turn_update', 'Anna');
    await k.call('send_player_effect', 'Anna', 'cond_stunned', true);
    await k.call('send_player_effect', 'Anna', 'cond_deafened', false);
    await k.call('send_npc_speech_to_lobby', 'Halt!');
    await k.call('play_sound_in_lobby', 'sfx', 'dice.mp3');
    await k.call('update_lobby_volume', 0.5);
    assert.equal(await k.call('send_image_to_lobby', 'https://example.invalid/map.png'), true);
    assert.equal(await k.call('send_image_to_lobby', '/nonexistent/map.jpg'), false);
    // The viewer forwards its lobby rows.
    await k.callIn('viewer-1', 'send_text_to_lobby', 'vom Viewer');

    const expected = [
      ['dm_message', { msg: 'Willkommen! 🎲' }],
      ['turn_update', { active_name: 'Anna' }],
      ['apply_effect', { target: 'Anna', effect: 'stun', active: true }],
      ['apply_effect', { target: 'Anna', effect: 'cond_deafened', active: false }],
      ['npc_speak', { text: 'Halt!' }],
      ['play_audio', { type: 'sfx', url: '/sounds/dice.mp3', vol: 1.0 }],
      ['volume_change', { vol: 0.5 }],
      ['show_image', { url: 'https://example.invalid/map.png' }],
      ['dm_message', { msg: 'vom Viewer' }],
    ];
    const gm = (s) => s.events.filter(([e]) => !['update_player_list', 'public_log'].includes(e));
    await until(() => clients.every((c) => gm(c).length >= expected.length), { what: 'broadcasts' });
    for (const c of clients) assert.deepEqual(gm(c), expected);

    clients[2].emit('player_action', { name: 'Anna', val: 'W20 = 17' });
    const wanted = [
      'if(window.handleLobbyEvent) window.handleLobbyEvent("\\ud83d\\udc4b Anna ist beigetreten.")',
      'if(window.handleLobbyEvent) window.handleLobbyEvent("\\ud83d\\udc51 DM: Willkommen! \\ud83c\\udfb2")',
      'if(window.handleLobbyEvent) window.handleLobbyEvent("\\u2694\\ufe0f Zug: Anna")',
      'if(window.handleLobbyEvent) window.handleLobbyEvent("Anna w\\u00fcrfelt: W20 = 17")',
    ];
    for (const id of ['main', 'viewer-1']) {
      await until(async () => {
        const w = await k.window(id);
        return wanted.every((s) => w.scripts.includes(s));
      }, { what: `notifications in ${id}` });
      const w = await k.window(id);
      assert.ok(w.scripts.some((s) => s.startsWith('if(window.updateDMPlayerList) window.updateDMPlayerList({') && s.includes('"\\u0026lt;Bo\\u0026gt;"')));
    }
    assert.ok(!k.lines.some((l) => /\[LOBBY\].*Fehler/.test(l)), k.lines.join('\n'));
  });

  test('the DM screen shows the players and the feed; the main frame defines both hooks', async () => {
    const main = await openPage(k, 'main');
    try {
      assert.deepEqual(await main.evaluate(() => [typeof window.handleLobbyEvent, typeof window.updateDMPlayerList]),
        ['function', 'function']);
    } finally { await closePage(main); }
    const page = await openPage(k, 'viewer-1');
    try {
      await page.click('#side-tabs [data-side="dm_screen"]');
      await page.waitForSelector('.klobby');
      clients[2].emit('join_game', { name: 'Cleo <3' });
      await page.waitForFunction(() => [...document.querySelectorAll('.klobby-players li')].some((li) => li.textContent === 'Cleo <3'));
      await k.call('send_text_to_lobby', 'Feed <b>test</b>');
      await page.waitForFunction(() => document.querySelector('.klobby-feed').textContent.includes('👑 DM: Feed <b>test</b>'));
      assert.equal(await page.locator('.klobby-feed b').count(), 0, 'feed texts stay text');
      // A control of the panel reaches every player.
      await page.fill('.klobby input[name="npc"]', 'Wer da?');
      await page.press('.klobby input[name="npc"]', 'Enter');
      await until(() => clients.every((c) => c.events.some(([e, d]) => e === 'npc_speak' && d.text === 'Wer da?')), { what: 'npc from the panel' });
      assert.deepEqual(page.karveltErrors, []);
    } finally { await closePage(page); await closeBrowser(); }
  });

  test('stop ends the agent; a later start runs a new one on the same server', async () => {
    assert.equal((await k.post('/test/lobby/stop')).body, true);
    assert.equal(await k.call('stop_lobby'), true);
    assert.equal((await fetch(url + '/').catch(() => null)), null, 'the old tunnel is gone');
    // The server and its players stay.
    assert.equal(Object.keys(await k.call('get_connected_players')).length, 3);
    const r = await k.post('/test/lobby/start', { port });
    assert.match(r.body.url, /^http:\/\//);
    assert.equal(records(record).length, 2);
    assert.equal((await fetch(r.body.url + '/')).status, 200);
  });
});

describe('lobby tunnel failures', () => {
  test('no agent, an agent that exits, a busy port: "Error: …" and nothing public', async () => {
    const none = await startWithAgent('ok', { withAgent: false });
    try {
      const r = await none.k.post('/test/lobby/start', { port: await freePort() });
      assert.match(r.body.url, /^Error: /);
    } finally { await none.k.stop(); }

    const exits = await startWithAgent('exit');
    try {
      const r = await exits.k.post('/test/lobby/start', { port: await freePort() });
      assert.match(r.body.url, /^Error: /);
      assert.equal(records(exits.record).length, 1);
      // A later start tries again with a new agent.
      await exits.k.post('/test/lobby/start', {});
      assert.equal(records(exits.record).length, 2);
    } finally { await exits.k.stop(); }

    const busy = await startWithAgent('ok');
    const blocker = net.createServer();
    await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
    try {
      const r = await busy.k.post('/test/lobby/start', { port: blocker.address().port });
      assert.match(r.body.url, /^Error: /);
      assert.deepEqual(records(busy.record), [], 'a busy port fails before any agent starts');
    } finally { blocker.close(); await busy.k.stop(); }
  });

  test('an agent that never reports a tunnel: "Error: …" after the wait, agent stopped', async () => {
    const silent = await startWithAgent('nourl');
    try {
      const t0 = Date.now();
      const r = await silent.k.post('/test/lobby/start', { port: await freePort() });
      assert.match(r.body.url, /^Error: /);
      assert.ok(Date.now() - t0 >= 14000);
    } finally { await silent.k.stop(); }
  });
});
