// Downloads that pages start in the desktop windows (an <a download> of a blob:, as
// the viewer's session log export makes): the native save dialog decides where the
// file goes, worked by keyboard through xdotool on the test's Xvfb display.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Gui, guiSkip } from './lib/gui.js';
import { tempDir, VERSION } from './lib/karvelt.js';

const TITLE = 'Speichern unter';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every byte value, then text with multi-byte characters: what arrives must be the
// blob's bytes, not a re-encoding of them.
const BYTES = Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => i)),
  Buffer.from('\r\nZeile – Grüße 🐉\n', 'utf8')]);

// Starts a download of `bytes` named `name` in the current window's page, as the
// viewer does it: a hidden <a download> clicked, its address revoked a second later.
function pageDownload(g, name, bytes) {
  return g.exec(`
    const [name, b64] = arguments;
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    const a = document.createElement('a');
    a.href = url; a.download = name; a.hidden = true;
    document.body.append(a); a.click(); a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);`, [name, bytes.toString('base64')]);
}

// Files whose name contains `part`, anywhere below `dirs`.
function filesNamed(part, ...dirs) {
  const found = [];
  for (const dir of dirs) {
    for (const entry of fs.readdirSync(dir, { recursive: true, withFileTypes: true }))
      if (entry.name.includes(part)) found.push(path.join(entry.parentPath ?? entry.path, entry.name));
  }
  return found;
}

describe('page downloads in the desktop window', { skip: guiSkip('GUI download tests', { keyboard: true }), timeout: 180000 }, () => {
  let g, cwd, out;
  before(async () => {
    // The chooser starts in the program's working folder: a temporary one, so an
    // accepted proposal never lands in the source tree.
    cwd = tempDir('karvelt-gui-cwd-');
    g = await Gui.start({ cwd });
    out = path.join(g.dir, 'out');
    fs.mkdirSync(out);
  });
  after(async () => {
    if (g) await g.stop();
    if (cwd && !process.env.KARVELT_KEEP_TEMP) fs.rmSync(cwd, { recursive: true, force: true });
  });

  const saved = (file) => g.waitForLine(new RegExp(`^\\[Karvelt\\] Download gespeichert: ${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));

  // A window that shows up now and was not there before (the chooser's own question
  // has no title to find it by); it gets the keyboard.
  async function newWindow(before) {
    let id;
    await g.waitFor(async () => {
      const shown = (await g.xdo('search', '--onlyvisible', '--name', '.*')).split('\n');
      id = shown.find((w) => w && !before.includes(w));
      return id;
    }, 10000, 'a new native window');
    await g.xdo('windowfocus', '--sync', id);
    await sleep(250);
    return id;
  }

  test('the save dialog decides where the blob goes, and it arrives byte for byte', async () => {
    await pageDownload(g, 'karte.bin', BYTES);
    await g.nativeWindow(TITLE);
    await sleep(1200);  // the page has revoked the blob's address by now
    const file = path.join(out, 'gewaehlt.dat');
    await g.typePath(file);
    await saved(file);
    assert.deepEqual(fs.readFileSync(file), BYTES);
    assert.deepEqual(filesNamed('karte', out, cwd), [], 'only the chosen name is written');
  });

  test("the viewer's session log export proposes its file name and saves the log", async () => {
    await g.bridge('open_viewer');
    await g.switchToWindow('viewer-1');
    await g.waitFor(() => g.exec('return Boolean(document.querySelector("#side-tab-sessions"))'), 15000, 'the side tabs');
    await g.exec('document.querySelector("#side-tab-sessions").click()');
    await g.waitFor(() => g.exec('return Boolean(document.querySelector("[data-action=export-log]"))'), 15000, 'the session panel');
    const text = 'Runde 1: Goblins – Überfall\nRunde 2: 🐉';
    await g.exec(`
      const log = document.querySelector('.kses-log');
      log.value = arguments[0];
      log.dispatchEvent(new Event('input'));
      document.querySelector('[data-action=export-log]').click();`, [text]);
    await g.nativeWindow(TITLE);
    const lines = g.lines.length;
    await g.keys('key:Return');  // the proposed name, in the folder the chooser shows
    await g.waitFor(() => g.lines.length > lines && g.lines.slice(lines).some((l) => /Download/.test(l)), 10000, 'the download');
    const line = g.lines.slice(lines).find((l) => /Download/.test(l));
    assert.match(line, /^\[Karvelt\] Download gespeichert: /);
    const file = line.slice('[Karvelt] Download gespeichert: '.length);
    // where the chooser starts, or the folder it was last used in
    assert.ok([cwd, out].includes(path.dirname(file)), file);
    assert.match(path.basename(file), /^Session_Log_\d{4}-\d\d-\d\d\.txt$/);
    assert.equal(fs.readFileSync(file, 'utf8'), text);
    fs.rmSync(file);
    await g.closeWindow();
    await g.connect();
  });

  test('an existing file is replaced only after the chooser has asked', async () => {
    const file = path.join(out, 'vorhanden.txt');
    fs.writeFileSync(file, 'alter Inhalt');
    const fresh = Buffer.from('neuer Inhalt – ersetzt');

    // The question answered no, then the chooser cancelled: the old file stays.
    await pageDownload(g, 'vorhanden.txt', fresh);
    const chooser = await g.nativeWindow(TITLE);
    let shown = (await g.xdo('search', '--onlyvisible', '--name', '.*')).split('\n');
    await g.typePath(file);
    await newWindow(shown);
    await g.keys('key:Escape');
    await g.waitFor(async () => (await g.xdo('search', '--onlyvisible', '--name', '.*')).split('\n').length === shown.length,
      5000, 'question gone');
    await g.xdo('windowfocus', '--sync', chooser);
    await sleep(250);
    await g.keys('key:Escape');
    await g.waitForLine(/^\[Karvelt\] Download abgebrochen: vorhanden\.txt$/);
    assert.equal(fs.readFileSync(file, 'utf8'), 'alter Inhalt');

    // Answered yes (the question's default): the download replaces the file.
    await pageDownload(g, 'vorhanden.txt', fresh);
    await g.nativeWindow(TITLE);
    shown = (await g.xdo('search', '--onlyvisible', '--name', '.*')).split('\n');
    await g.typePath(file);
    await newWindow(shown);
    await g.keys('key:Return');
    await saved(file);
    assert.deepEqual(fs.readFileSync(file), fresh);
  });

  test('a cancelled dialog cancels the download and leaves no file anywhere', async () => {
    const lines = g.lines.length;
    await pageDownload(g, 'verworfen.bin', BYTES);
    await g.nativeWindow(TITLE);
    await g.keys('key:Escape');
    await g.waitForLine(/^\[Karvelt\] Download abgebrochen: verworfen\.bin$/);
    await sleep(500);  // a download that went on regardless would have reported by now
    assert.ok(!g.lines.slice(lines).some((l) => /Download (gespeichert|fehlgeschlagen)/.test(l)), g.lines.slice(lines).join('\n'));
    assert.deepEqual(filesNamed('verworfen', g.dir, cwd), []);
    await g.waitFor(async () => !(await g.nativeWindowShown(TITLE)), 5000, 'the chooser gone');
    // the page goes on working
    assert.equal(await g.bridge('get_version'), VERSION);
  });
});
