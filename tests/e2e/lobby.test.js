// The player lobby against the real socket.io-client: `karvelt --lobby-server` for the
// lobby's events, `karvelt --socketio-conformance` for the protocol's corner cases.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import fs from 'node:fs';
import { io } from 'socket.io-client';
import WebSocket from 'ws';
import { makeBundle, tempDir, sleep, until } from './lib/karvelt.js';

// Starts the program in one of its lobby modes inside a bundle of its own.
async function startLobby(mode) {
  const dir = tempDir('karvelt-lobby-');
  const exe = makeBundle(path.join(dir, 'bundle'));
  const proc = spawn(exe, [mode, '--port', '0'], {
    env: { ...process.env, APPDATA: path.join(dir, 'appdata'), HOME: path.join(dir, 'home') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const lines = [];
  proc.stderr.on('data', (d) => lines.push(String(d)));
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('no KARVELT_LOBBY line ' + lines.join(''))), 15000);
    readline.createInterface({ input: proc.stdout }).on('line', (l) => {
      lines.push(l);
      const m = /^KARVELT_LOBBY (\S+)$/.exec(l);
      if (m) { clearTimeout(t); resolve(m[1]); }
    });
    exited.then(({ code }) => { clearTimeout(t); reject(new Error(`exited ${code}: ${lines.join('')}`)); });
  });
  return {
    url, lines, dir, proc,
    async stop() {
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
      const r = await exited;
      clearTimeout(t);
      fs.rmSync(dir, { recursive: true, force: true });
      return r;
    },
  };
}

// A player: a connected client that records every event it receives.
async function player(url, transports) {
  const s = io(url, { transports, reconnection: false, forceNew: true });
  s.events = [];
  s.onAny((event, ...args) => s.events.push([event, ...args]));
  await new Promise((resolve, reject) => { s.once('connect', resolve); s.once('connect_error', reject); });
  return s;
}
const of = (s, name) => s.events.filter(([e]) => e === name).map(([, d]) => d);
const lastList = (s) => { const l = of(s, 'update_player_list'); return l.length ? l[l.length - 1].players : null; };

describe('lobby server', () => {
  let lobby;
  before(async () => { lobby = await startLobby('--lobby-server'); });
  after(async () => { const r = await lobby.stop(); assert.equal(r.code, 0, 'ends cleanly on SIGTERM: ' + JSON.stringify(r) + lobby.lines.join('')); });

  test('40 players join over websocket and polling→websocket; lists stay complete', async () => {
    const clients = [];
    for (let i = 0; i < 20; i++) clients.push(await player(lobby.url, ['websocket']));
    for (let i = 0; i < 20; i++) clients.push(await player(lobby.url, ['polling', 'websocket']));
    await until(() => clients.slice(20).every((c) => c.io.engine.transport.name === 'websocket'),
      { what: 'upgrades' });
    const names = clients.map((_, i) => `Spieler ${i}`);
    await Promise.all(clients.map((c, i) => c.emit('join_game', { name: names[i] })));
    await until(() => clients.every((c) => (lastList(c) || []).length === 40), { what: 'complete lists', timeout: 20000 })
      .catch((e) => { console.log(clients.map((c) => (lastList(c) || []).length).join(',')); throw e; });
    for (const c of clients) {
      assert.deepEqual([...lastList(c)].sort(), [...names].sort());
      // Each list a client saw is a growing prefix-free set: nobody vanishes while others join.
      const lists = of(c, 'update_player_list').map((d) => d.players.length);
      for (let i = 1; i < lists.length; i++) assert.ok(lists[i] >= lists[i - 1], 'lists only grow during joins');
    }

    // A dice result goes to everybody, the sender included, exactly once.
    clients[3].emit('player_action', { name: '<i>Hex</i>', val: 'W20: 17 & "mehr"' });
    await until(() => clients.every((c) => of(c, 'public_log').length === 1), { what: 'public_log' });
    for (const c of clients)
      assert.equal(of(c, 'public_log')[0].msg, '🎲 <b>&lt;i&gt;Hex&lt;/i&gt;</b>: W20: 17 &amp; &quot;mehr&quot;');

    // Leaves: a disconnect, a closed engine socket, a dropped TCP connection.
    clients[0].disconnect();
    clients[21].io.engine.close();
    clients[1].io.engine.transport.ws._socket.destroy();
    const stayed = clients.filter((_, i) => ![0, 1, 21].includes(i));
    await until(() => stayed.every((c) => (lastList(c) || []).length === 37), { what: 'leaves', timeout: 20000 });
    const remaining = lastList(clients[5]);
    for (const gone of [names[0], names[1], names[21]]) assert.ok(!remaining.includes(gone));
    for (const c of clients) c.disconnect();
  });

  test('blank names get an error to the sender only; names are trimmed and escaped', async () => {
    const a = await player(lobby.url, ['websocket']);
    const b = await player(lobby.url, ['polling']);
    for (const blank of ['', '   ', '\t\t', undefined]) a.emit('join_game', blank === undefined ? {} : { name: blank });
    a.emit('join_game', 'not an object');
    await until(() => of(a, 'error').length === 5, { what: 'errors' });
    for (const e of of(a, 'error')) assert.deepEqual(e, { msg: 'Name darf nicht leer sein.' });
    await sleep(200);
    assert.equal(of(b, 'error').length, 0);
    assert.equal(of(b, 'update_player_list').length, 0, 'nothing stored or broadcast');

    b.emit('join_game', { name: '  <i>Hex</i>\t' });
    await until(() => lastList(a) && lastList(a).length === 1, { what: 'list' });
    assert.deepEqual(lastList(a), ['&lt;i&gt;Hex&lt;/i&gt;']);
    // A second join of the same connection renames it in place.
    b.emit('join_game', { name: 'Anna' });
    await until(() => lastList(a)[0] === 'Anna', { what: 'rename' });
    assert.equal(lastList(a).length, 1);
    a.disconnect(); b.disconnect();
  });

  test('50 back-to-back actions arrive in order without duplicates, on both transports', async () => {
    for (const transports of [['websocket'], ['polling']]) {
      const sender = await player(lobby.url, transports);
      const watcher = await player(lobby.url, ['polling', 'websocket']);
      for (let i = 0; i < 50; i++) sender.emit('player_action', { name: 'Bo', val: i });
      await until(() => of(watcher, 'public_log').length >= 50 && of(sender, 'public_log').length >= 50,
        { what: 'actions' });
      await sleep(100);
      const expected = Array.from({ length: 50 }, (_, i) => `🎲 <b>Bo</b>: ${i}`);
      assert.deepEqual(of(watcher, 'public_log').map((d) => d.msg), expected);
      assert.deepEqual(of(sender, 'public_log').map((d) => d.msg), expected);
      sender.disconnect(); watcher.disconnect();
    }
  });

  test('routes: the page, its assets and sounds; anything leaving its folder is 404', async () => {
    const page = await fetch(lobby.url + '/');
    assert.equal(page.status, 200);
    assert.match(await page.text(), /socket\.io\.min\.js/);
    const head = await fetch(lobby.url + '/assets/lobby_player.js', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.match(head.headers.get('content-type'), /javascript/);
    const sound = await fetch(lobby.url + '/sounds/dice.wav');
    assert.equal(sound.status, 200);
    assert.equal(sound.headers.get('content-type'), 'audio/wav');
    for (const bad of ['/sounds/..%2flobby_player.js', '/sounds/%2e%2e/lobby_player.js', '/sounds/%2e%2e%2f%2e%2e%2ftemplates/lobby_player.html',
      '/sounds/missing.wav', '/sounds/', '/assets/%00x', '/assets/..%2f..%2fetc/passwd', '/sounds/%2fetc%2fpasswd',
      '/assets/sounds', '/nothing']) {
      const r = await rawGet(lobby.url, bad);
      assert.equal(r.status, 404, bad);
    }
  });

  test('bad input: oversize bodies and messages, garbage HTTP, unknown sessions', async () => {
    const big = 'x'.repeat(1000001);
    const hs = await (await fetch(lobby.url + '/socket.io/?EIO=4&transport=polling')).text();
    const sid = JSON.parse(hs.slice(1)).sid;
    const r = await fetch(`${lobby.url}/socket.io/?EIO=4&transport=polling&sid=${sid}`, { method: 'POST', body: '4' + big });
    assert.equal(r.status, 413);
    // An oversize websocket message closes that socket; the server keeps answering.
    const s = await player(lobby.url, ['websocket']);
    const closed = new Promise((resolve) => s.on('disconnect', resolve));
    s.emit('player_action', { name: 'Big', val: big });
    await closed;
    const garbage = await rawSend(lobby.url, 'GARBAGE / HTTP/9.9\r\n\r\n');
    assert.match(garbage, /^HTTP\/1\.1 400/);
    const unknown = await fetch(`${lobby.url}/socket.io/?EIO=4&transport=polling&sid=nope`);
    assert.equal(unknown.status, 400);
    const again = await player(lobby.url, ['websocket']);
    again.disconnect();
  });

  test('the session cap: beyond 200 a handshake gets 503', async () => {
    const sids = [];
    let refused = null;
    for (let i = 0; i < 210 && !refused; i++) {
      const r = await fetch(lobby.url + '/socket.io/?EIO=4&transport=polling');
      if (r.status === 503) refused = i; else { assert.equal(r.status, 200); sids.push(JSON.parse((await r.text()).slice(1)).sid); }
    }
    assert.ok(refused !== null && refused <= 200, `refused at ${refused}`);
    // Closing sessions makes room again.
    await Promise.all(sids.map((sid) => fetch(`${lobby.url}/socket.io/?EIO=4&transport=polling&sid=${sid}`, { method: 'POST', body: '1' })));
    const s = await player(lobby.url, ['polling']);
    s.disconnect();
  });
});

// A GET whose path is sent exactly as written (fetch would normalise "..").
function rawGet(base, pathname) {
  return new Promise((resolve, reject) => {
    const u = new URL(base);
    const sock = net.connect(Number(u.port), u.hostname, () => {
      sock.write(`GET ${pathname} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`);
    });
    let data = '';
    sock.on('data', (d) => { data += d; });
    sock.on('end', () => resolve({ status: Number(/^HTTP\/1\.1 (\d+)/.exec(data)?.[1]), text: data }));
    sock.on('error', reject);
  });
}
function rawSend(base, bytes) {
  return new Promise((resolve, reject) => {
    const u = new URL(base);
    const sock = net.connect(Number(u.port), u.hostname, () => sock.write(bytes));
    let data = '';
    sock.setTimeout(5000, () => sock.destroy());
    sock.on('data', (d) => { data += d; });
    sock.on('close', () => resolve(data));
    sock.on('error', reject);
  });
}

describe('socket.io conformance mode', () => {
  // A test that waits for what never comes fails instead of holding up the run.
  const T = { timeout: 60000 };
  let srv, base;
  before(async () => { srv = await startLobby('--socketio-conformance'); base = srv.url; });
  after(async () => { await srv.stop(); });

  const eio = (q = '') => `${base}/engine.io/?EIO=4&transport=polling${q}`;
  async function handshake(prefix = '/engine.io/') {
    const r = await fetch(`${base}${prefix}?EIO=4&transport=polling`);
    const text = await r.text();
    assert.equal(text[0], '0');
    return JSON.parse(text.slice(1));
  }

  test('OPEN carries exactly its five keys', T, async () => {
    const open = await handshake();
    assert.deepEqual(Object.keys(open).sort(), ['maxPayload', 'pingInterval', 'pingTimeout', 'sid', 'upgrades']);
    assert.deepEqual(open.upgrades, ['websocket']);
    assert.equal(open.pingInterval, 300);
    assert.equal(open.pingTimeout, 200);
    assert.equal(open.maxPayload, 1000000);
  });

  test('400 for a bad version, transport, handshake method or sid', T, async () => {
    for (const [url, init] of [
      [`${base}/engine.io/?transport=polling`],
      [`${base}/engine.io/?EIO=3&transport=polling`],
      [`${base}/engine.io/?EIO=4`],
      [`${base}/engine.io/?EIO=4&transport=carrier-pigeon`],
      [eio(), { method: 'POST', body: '4x' }],
      [eio(), { method: 'PUT', body: '4x' }],
      [eio('&sid=unknown')],
    ]) {
      const r = await fetch(url, init);
      assert.equal(r.status, 400, url + ' ' + JSON.stringify(init));
    }
  });

  test('two polls at once end the session; an invalid packet ends it too', T, async () => {
    const { sid } = await handshake();
    const first = fetch(eio(`&sid=${sid}`)).then((r) => r.text());
    await sleep(50);
    const second = await fetch(eio(`&sid=${sid}`));
    assert.equal(second.status, 400);
    assert.equal(await first, '1');
    assert.equal((await fetch(eio(`&sid=${sid}`))).status, 400);

    const b = await handshake();
    const bad = await fetch(eio(`&sid=${b.sid}`), { method: 'POST', body: 'abc' });
    assert.equal(bad.status, 400);
    assert.equal((await fetch(eio(`&sid=${b.sid}`))).status, 400);
  });

  test('heartbeat: a ping per interval; without a pong the session is gone after 500 ms', T, async () => {
    // The server's clock starts between t0 and the handshake's answer, which a busy
    // machine may deliver late; the ping is sent 250 ms after it and the session
    // ends at most 200 ms after the ping was sent, so both are judged from there.
    const t0 = Date.now();
    const { sid } = await handshake();
    assert.equal(await (await fetch(eio(`&sid=${sid}`))).text(), '2');
    const pinged = Date.now();
    assert.ok(pinged - t0 >= 250);
    await sleep(310 - (Date.now() - pinged));
    assert.equal((await fetch(eio(`&sid=${sid}`))).status, 400);
  });

  test('close: POST 1 answers the held GET with 6, then the sid is gone', T, async () => {
    const { sid } = await handshake();
    const held = fetch(eio(`&sid=${sid}`)).then((r) => r.text());
    await sleep(30);
    assert.equal(await (await fetch(eio(`&sid=${sid}`), { method: 'POST', body: '1' })).text(), 'ok');
    assert.equal(await held, '6');
    assert.equal((await fetch(eio(`&sid=${sid}`))).status, 400);
  });

  // The poll and the socket (or the poll and the POST) travel on different
  // connections and are served by different threads; what the client sent first must
  // still count first.
  test('races between connections: a poll behind the 5 is 400, a poll beside the close gets 6', T, async () => {
    for (let i = 0; i < 10; i++) {
      const { sid } = await handshake();
      const ws = new WebSocket(`${base.replace('http', 'ws')}/engine.io/?EIO=4&transport=websocket&sid=${sid}`);
      await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
      ws.send('2probe');
      ws.send('5');
      assert.equal((await fetch(eio(`&sid=${sid}`))).status, 400, 'poll after 5');
      ws.close();

      const c = await handshake();
      const [poll, post] = await Promise.all([
        fetch(eio(`&sid=${c.sid}`)),
        fetch(eio(`&sid=${c.sid}`), { method: 'POST', body: '1' }),
      ]);
      assert.equal(post.status, 200);
      assert.equal(poll.status, 200);
      assert.equal(await poll.text(), '6');
      assert.equal((await fetch(eio(`&sid=${c.sid}`))).status, 400);
    }
  });

  test('echo over polling and websocket keeps UTF-8 and binary intact; batches work', T, async () => {
    const { sid } = await handshake();
    const text = 'Grüße 🎲 <b>&</b>';
    const body = ['4' + text, 'b' + Buffer.from([1, 2, 255]).toString('base64')].join('\x1e');
    assert.equal(await (await fetch(eio(`&sid=${sid}`), { method: 'POST', body })).text(), 'ok');
    const answer = await (await fetch(eio(`&sid=${sid}`))).text();
    assert.deepEqual(answer.split('\x1e'), ['4' + text, 'bAQL/']);
  });

  test('upgrade: probe, the held poll answered 6, a packet sent meanwhile arrives once and first', T, async () => {
    const { sid } = await handshake();
    const held = fetch(eio(`&sid=${sid}`)).then((r) => r.text());
    await sleep(30);
    const ws = new WebSocket(`${base.replace('http', 'ws')}/engine.io/?EIO=4&transport=websocket&sid=${sid}`);
    const got = [];
    ws.on('message', (d, binary) => {
      if (!binary && String(d) === '2') ws.send('3');  // the heartbeat goes on
      got.push(binary ? ['bin', [...d]] : String(d));
    });
    await new Promise((r, j) => { ws.once('open', r); ws.once('error', j); });
    ws.send('2probe');
    await until(() => got.includes('3probe'), { what: '3probe' });
    assert.equal(await held, '6');
    // Echoed while the upgrade is under way: waits for the socket.
    await fetch(eio(`&sid=${sid}`), { method: 'POST', body: '4während' });
    ws.send('5');
    ws.send('4nachher 🎲');
    ws.send(Buffer.from([7, 8]));
    const big = 'x'.repeat(200000);
    ws.send('4' + big);
    await until(() => got.filter((m) => m !== '2').length >= 5, { what: 'echoes' });
    assert.deepEqual(got.filter((m) => m !== '2' && m !== '4' + big), ['3probe', '4während', '4nachher 🎲', ['bin', [7, 8]]]);
    assert.ok(got.includes('4' + big), '200 kB message echoed');
    assert.equal((await fetch(eio(`&sid=${sid}`))).status, 400, 'no polling after the upgrade');
    // A second socket for the same session is closed at once, with no OPEN, and the
    // first one carries on.
    const second = new WebSocket(`${base.replace('http', 'ws')}/engine.io/?EIO=4&transport=websocket&sid=${sid}`);
    const secondGot = [];
    second.on('message', (d) => secondGot.push(String(d)));
    await new Promise((r) => second.once('close', r));
    assert.deepEqual(secondGot, []);
    const before = got.length;
    ws.send('4noch da');
    await until(() => got.slice(before).includes('4noch da'), { what: 'echo after the second socket' });
    ws.close();
  });

  test('websocket frames: a message in fragments, 64-bit lengths, ping control frames', T, async () => {
    const ws = new WebSocket(`${base.replace('http', 'ws')}/engine.io/?EIO=4&transport=websocket`);
    const got = [];
    const pongs = [];
    ws.on('message', (d, binary) => {
      if (!binary && String(d) === '2') return ws.send('3');
      got.push(binary ? Buffer.from(d) : String(d));
    });
    ws.on('pong', (d) => pongs.push(String(d)));
    await until(() => got.length === 1, { what: 'OPEN' });
    assert.equal(got.shift()[0], '0');

    // 200 kB of text in seven fragments, cut inside multi-byte characters, with a
    // ping between two of them (control frames may come between fragments).
    const text = '4' + 'Würfel 🎲 <i>ß</i> '.repeat(9000);
    const bytes = Buffer.from(text);
    assert.ok(bytes.length > 65535 && bytes.length < 1000000);
    const cuts = [1, 3, 65536, 70001, 150003, 180007, bytes.length];
    let from = 0;
    cuts.forEach((to, i) => {
      ws.send(bytes.subarray(from, to), { binary: false, fin: i === cuts.length - 1 });
      if (i === 2) ws.ping('zwischen den Stücken');
      from = to;
    });
    // A binary message of 200 kB in fragments too.
    const blob = Buffer.alloc(200000, 0);
    for (let i = 0; i < blob.length; i++) blob[i] = (i * 7) & 255;
    ws.send(blob.subarray(0, 100000), { binary: true, fin: false });
    ws.send(blob.subarray(100000), { binary: true, fin: true });
    ws.ping(Buffer.from('karvelt-ping'));
    ws.ping();
    await until(() => got.length >= 2 && pongs.length >= 3, { what: 'echoes and pongs' });
    assert.equal(got[0], text, 'fragmented text echoed whole');
    assert.ok(Buffer.isBuffer(got[1]) && got[1].equals(blob), 'fragmented binary echoed whole');
    assert.deepEqual(pongs, ['zwischen den Stücken', 'karvelt-ping', '']);
    ws.close();
  });

  test('1,000 connections that never CONNECT are ended by the connect time-out; nothing is left', T, async (t) => {
    const wsBase = `${base.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket`;
    // Waves of 200 (the session cap), each socket answering pings, so only the
    // connect time-out (1000 ms) can end them.
    // A stall of the machine longer than the ping time-out (200 ms) ends many
    // sockets by the heartbeat at once, which is right for the server but says
    // nothing about the connect time-out: such a wave is run again, twice at most.
    const wave = async () => {
      const t0 = Date.now();
      return Promise.all(Array.from({ length: 200 }, () => new Promise((resolve, reject) => {
        const ws = new WebSocket(wsBase);
        const stuck = setTimeout(() => { ws.terminate(); reject(new Error('not ended within 10 s')); }, 10000);
        let opened = false;
        ws.on('message', (d) => {
          const m = String(d);
          if (m[0] === '0') opened = true;
          else if (m === '2') ws.send('3');
          else reject(new Error('unexpected packet ' + m));
        });
        ws.on('error', reject);
        ws.on('close', () => {
          clearTimeout(stuck);
          if (opened) resolve(Date.now() - t0); else reject(new Error('closed without OPEN'));
        });
      })));
    };
    for (let n = 0; n < 5; n++) {
      // A socket whose pong comes later than the ping time-out on a loaded machine
      // (or under ThreadSanitizer) is ended by the heartbeat instead; nearly all must
      // have lived until the connect time-out.
      for (let attempt = 1; ; attempt++) {
        const lives = await wave();
        assert.ok(Math.max(...lives) < 5000, `wave ${n}: all ended (${Math.max(...lives)} ms)`);
        const early = lives.filter((ms) => ms < 900).length;
        if (early <= 10) break;
        assert.ok(attempt < 3, `wave ${n}: ${early} of 200 ended before the connect time-out, ${attempt} times`);
        t.diagnostic(`wave ${n}, attempt ${attempt}: ${early} of 200 ended early; running it again`);
      }
    }
    // No session of those is held: a full cap of new ones fits, and they work. The
    // first one is opened and CONNECTs before the other 199 are opened: a polling
    // session that is not polled within the heartbeat (500 ms) is gone, and 199
    // handshakes between its own and its CONNECT can take longer than that on a
    // loaded machine.
    const first = await handshake('/socket.io/');
    const firstUrl = `${base}/socket.io/?EIO=4&transport=polling&sid=${first.sid}`;
    await fetch(firstUrl, { method: 'POST', body: '40' });
    const answer = await (await fetch(firstUrl)).text();
    const opens = [first, ...await Promise.all(Array.from({ length: 199 }, () => handshake('/socket.io/')))];
    assert.equal(new Set(opens.map((o) => o.sid)).size, 200);
    // A slow server (ThreadSanitizer) may have queued a ping before the answer.
    assert.match(answer.split('\x1e').filter((p) => p !== '2').join('\x1e'), /^40\{"sid":"[^"]+"\}/);
    await Promise.all(opens.map((o) =>
      fetch(`${base}/socket.io/?EIO=4&transport=polling&sid=${o.sid}`, { method: 'POST', body: '1' })));
    // Sessions their clients have closed no longer count against the cap, even while
    // they wait a moment for a poll that may still be on its way.
    const again = await fetch(`${base}/socket.io/?EIO=4&transport=polling`);
    assert.equal(again.status, 200);
    const { sid: last } = JSON.parse((await again.text()).slice(1));
    await fetch(`${base}/socket.io/?EIO=4&transport=polling&sid=${last}`, { method: 'POST', body: '1' });
  });

  test('Socket.IO: namespaces, auth, echo, acks and binary attachments with the real client', T, async () => {
    const main = io(base, { transports: ['websocket'], forceNew: true, reconnection: false, auth: { token: 'abc' } });
    const auth = await new Promise((r) => main.once('auth', r));
    assert.deepEqual(auth, { token: 'abc' });
    const back = new Promise((r) => main.once('message-back', (...args) => r(args)));
    main.emit('message', 1, 'zwei', { drei: Buffer.from([3, 3, 3]) });
    const args = await back;
    assert.equal(args[0], 1);
    assert.equal(args[1], 'zwei');
    assert.deepEqual([...args[2].drei], [3, 3, 3]);
    const acked = await new Promise((r) => main.emit('message-with-ack', 'ä', Buffer.from([9]), (...a) => r(a)));
    assert.equal(acked[0], 'ä');
    assert.deepEqual([...acked[1]], [9]);
    main.disconnect();

    const custom = io(base + '/custom', { transports: ['polling'], forceNew: true, reconnection: false });
    assert.deepEqual(await new Promise((r) => custom.once('auth', r)), {});
    custom.disconnect();

    const random = io(base + '/random', { transports: ['websocket'], forceNew: true, reconnection: false });
    const err = await new Promise((r) => random.once('connect_error', r));
    assert.equal(err.message, 'Invalid namespace');
    random.close();
  });

  test('raw Socket.IO frames: CONNECT answers, bad packets close, no CONNECT times out', T, async () => {
    const { sid } = await handshake('/socket.io/');
    const sio = (q) => `${base}/socket.io/?EIO=4&transport=polling&sid=${sid}${q || ''}`;
    await fetch(sio(), { method: 'POST', body: '40' });
    const connect = await (await fetch(sio())).text();
    const packets = connect.split('\x1e');
    assert.match(packets[0], /^40\{"sid":"[^"]+"\}$/);
    assert.deepEqual(Object.keys(JSON.parse(packets[0].slice(2))), ['sid']);
    await fetch(sio(), { method: 'POST', body: '42{}' });
    await until(async () => (await fetch(sio())).status === 400, { what: 'closed after 42{}' });

    const t = await handshake('/socket.io/');
    const t0 = Date.now();
    // No CONNECT: the session ends after 1000 ms (pongs keep the heartbeat alive).
    for (;;) {
      const r = await fetch(`${base}/socket.io/?EIO=4&transport=polling&sid=${t.sid}`);
      if (r.status === 400) break;
      const body = await r.text();
      if (body.includes('2')) await fetch(`${base}/socket.io/?EIO=4&transport=polling&sid=${t.sid}`, { method: 'POST', body: '3' });
      assert.ok(Date.now() - t0 < 3000, 'ended by the connect time-out');
    }
    assert.ok(Date.now() - t0 >= 900);
  });
});
