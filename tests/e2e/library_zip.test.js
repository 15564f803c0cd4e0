// The library's ZIP export read back by real readers (Info-ZIP's unzip and Python's
// zipfile): names with "/", walking order, file times, Deflate, and one archive past
// the classic entry limit that needs ZIP64.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt } from './lib/karvelt.js';

const python = (code, ...args) => execFileSync('python3', ['-c', code, ...args], { encoding: 'utf8', maxBuffer: 1 << 28 });

// [name, [y, m, d, H, M, S], compress_type, size] per entry, in archive order.
function listArchive(file) {
  return JSON.parse(python(`import zipfile, sys, json
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([[i.filename, list(i.date_time), i.compress_type, i.file_size] for i in z.infolist()]))`, file));
}

// The walking order: a folder's files as it lists them, then its sub-folders.
function walkOrder(root) {
  return JSON.parse(python(`import os, sys, json
r = sys.argv[1]; out = []
for d, ds, fs in os.walk(r):
    out += [os.path.relpath(os.path.join(d, f), r).replace(os.sep, '/') for f in fs]
print(json.dumps(out))`, root));
}

function readersAccept(file) {
  const u = execFileSync('unzip', ['-t', file], { encoding: 'utf8', maxBuffer: 1 << 28 });
  assert.match(u, /No errors detected/);
  const p = execFileSync('python3', ['-m', 'zipfile', '-t', file], { encoding: 'utf8' });
  assert.match(p, /Done testing/);
}

// Local time as the ZIP stores it (DOS time keeps even seconds).
function localParts(d) {
  return [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds() - (d.getSeconds() % 2)];
}

describe('export_library_zip', () => {
  let k, out;
  const when = new Date(2024, 4, 6, 7, 8, 10);
  before(async () => {
    k = await Karvelt.start();
    out = path.join(k.dir, 'out');
    fs.mkdirSync(out);
    await k.call('save_entity', { type: 'creature', data: { name: 'Goblin' }, markdown: '# Goblin\n' + 'Text '.repeat(500) });
    await k.call('save_entity', { type: 'npc', data: { name: 'Müller' }, markdown: 'ü' });
    await k.call('open_viewer');
    await k.callIn('viewer-1', 'save_session_to_library', [1, 2], 'Abend');
    const w = (rel, bytes) => { const p = path.join(k.library, rel); fs.mkdirSync(path.dirname(p), { recursive: true }); fs.writeFileSync(p, bytes); };
    w('generated_images/bild.png', Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 3]));
    w('others/tief/tiefer/x.md', 'x');
    // Over the size that is deflated ahead: this one is streamed by libzip itself.
    w('models/mistral-7b-instruct.gguf', Buffer.alloc(9 << 20, 7));
    w('wurzel.txt', 'r');
    fs.mkdirSync(path.join(k.library, 'leer', 'auch_leer'), { recursive: true });
    for (const f of ['creatures/Goblin.md', 'wurzel.txt', 'others/tief/tiefer/x.md']) fs.utimesSync(path.join(k.library, f), when, when);
  });
  after(async () => { await k.stop(); });

  test('Backup becomes Backup.zip, read back by unzip and python with every name, time and byte', async () => {
    const dialogsBefore = (await k.dialogs()).length;
    await k.queueDialogs([path.join(out, 'Backup')]);
    const res = await k.call('export_library_zip');
    const zip = path.join(out, 'Backup.zip');
    assert.deepEqual(res, { success: true, path: zip });
    const dialogs = await k.dialogs();
    assert.equal(dialogs.length, dialogsBefore + 1);
    const today = new Date();
    const stamp = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
    assert.deepEqual(dialogs.at(-1), { kind: 'save', title: 'Bibliothek als ZIP speichern', proposed_name: `karvelt_library_export_${stamp}.zip`,
      default_extension: null, filters: [['ZIP', '*.zip']] });

    readersAccept(zip);
    const entries = listArchive(zip);
    assert.deepEqual(entries.map((e) => e[0]), walkOrder(k.library));
    const names = new Set(entries.map((e) => e[0]));
    for (const n of ['creatures/Goblin.md', 'creatures/Goblin.json', 'npcs/Müller.md', 'generated_images/bild.png',
                     'others/tief/tiefer/x.md', 'models/mistral-7b-instruct.gguf', 'wurzel.txt']) assert.ok(names.has(n), n);
    assert.ok(entries.some((e) => /^sessions\/.*_Abend\.json$/.test(e[0])));
    assert.ok(![...names].some((n) => n.startsWith('leer')), 'empty folders give no entry');
    for (const e of entries) assert.equal(e[2], 8, `${e[0]} deflated`);
    const byName = Object.fromEntries(entries.map((e) => [e[0], e]));
    for (const f of ['creatures/Goblin.md', 'wurzel.txt', 'others/tief/tiefer/x.md'])
      assert.deepEqual(byName[f][1], localParts(when), f);
    const mtime = fs.statSync(path.join(k.library, 'npcs', 'Müller.json')).mtime;
    assert.deepEqual(byName['npcs/Müller.json'][1], localParts(mtime));

    const extracted = python(`import zipfile, sys, base64
z = zipfile.ZipFile(sys.argv[1]); print(base64.b64encode(z.read(sys.argv[2])).decode())`, zip, 'generated_images/bild.png');
    assert.deepEqual(Buffer.from(extracted.trim(), 'base64'), fs.readFileSync(path.join(k.library, 'generated_images/bild.png')));
    const goblin = execFileSync('unzip', ['-p', zip, 'creatures/Goblin.md']);
    assert.deepEqual(goblin, fs.readFileSync(path.join(k.library, 'creatures/Goblin.md')));
  });

  test('a chosen .ZIP stays as chosen; an existing file is replaced whole', async () => {
    const zip = path.join(out, 'Backup.ZIP');
    fs.writeFileSync(zip, 'old content that is not a zip');
    await k.queueDialogs([zip]);
    assert.deepEqual(await k.call('export_library_zip'), { success: true, path: zip });
    readersAccept(zip);
    assert.ok(!fs.readdirSync(out).some((f) => f !== 'Backup.zip' && f !== 'Backup.ZIP'), 'no temporary file left');
  });

  test('cancelled, an unwritable place, and a missing library', async () => {
    await k.queueDialogs([null]);
    assert.deepEqual(await k.call('export_library_zip'), { success: false, error: 'cancelled' });
    await k.queueDialogs([path.join(out, 'fehlt', 'x.zip')]);
    const bad = await k.call('export_library_zip');
    assert.equal(bad.success, false);
    assert.ok(bad.error.length > 0);

    const n = (await k.dialogs()).length;
    fs.rmSync(k.library, { recursive: true, force: true });
    assert.deepEqual(await k.call('export_library_zip'), { success: false, error: 'no_library' });
    assert.equal((await k.dialogs()).length, n, 'no dialog without a library');
  });
});

describe('export_library_zip edge archives', () => {
  let k;
  before(async () => { k = await Karvelt.start(); });
  after(async () => { await k.stop(); });

  test('an empty library still gives a valid, empty archive', async () => {
    const zip = path.join(k.dir, 'leer.zip');
    await k.queueDialogs([zip]);
    assert.deepEqual(await k.call('export_library_zip'), { success: true, path: zip });
    assert.deepEqual(listArchive(zip), []);
    execFileSync('python3', ['-m', 'zipfile', '-t', zip]);
  });

  test('more than 65,535 entries: ZIP64, read back by both readers', async () => {
    const dir = path.join(k.library, 'viele');
    fs.mkdirSync(dir);
    const count = 65600;
    for (let i = 0; i < count; i++) fs.writeFileSync(path.join(dir, `e${i}.md`), String(i));
    const zip = path.join(k.dir, 'gross.zip');
    await k.queueDialogs([zip]);
    assert.deepEqual(await k.call('export_library_zip'), { success: true, path: zip });
    const bytes = fs.readFileSync(zip);
    assert.ok(bytes.includes(Buffer.from([0x50, 0x4b, 0x06, 0x06])), 'ZIP64 end of central directory record');
    readersAccept(zip);
    const n = Number(python(`import zipfile, sys
z = zipfile.ZipFile(sys.argv[1]); names = z.namelist()
assert z.read('viele/e65599.md') == b'65599'
print(len(names))`, zip).trim());
    assert.equal(n, count);
  });
});
