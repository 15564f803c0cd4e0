// The desktop host's native file dialogs (GTK file chooser), worked by keyboard
// through xdotool on the test's Xvfb display: the default extension of a save
// answer, the confirmation of a name that meets an existing file only through that
// extension, the open dialog's answer and a cancelled dialog.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Gui, guiSkip } from './lib/gui.js';

// Starts a bridge call in the page without waiting for it; `answer()` polls its end.
async function startCall(g, op, ...args) {
  const slot = `__call_${op}_${Date.now()}`;
  await g.exec(`
    const [slot, op, args] = arguments;
    window[slot] = { done: false };
    window.webkit.messageHandlers.karvelt.postMessage(JSON.stringify({ op, args })).then(
      (text) => {
        const env = JSON.parse(text);
        window[slot] = env.status === 200 ? { done: true, value: env.body } : { done: true, error: env.body.error };
      },
      (e) => { window[slot] = { done: true, error: String(e.message || e) }; });`, [slot, op, args]);
  return {
    async answer() {
      let r;
      await g.waitFor(async () => (r = await g.exec(`return window[arguments[0]]`, [slot])).done, 10000, `${op} answer`);
      if (r.error) throw new Error(`${op}: ${r.error}`);
      return r.value;
    },
  };
}

describe('desktop file dialogs', { skip: guiSkip('GUI dialog tests', { keyboard: true }), timeout: 120000 }, () => {
  let g, out;
  before(async () => {
    g = await Gui.start();
    out = path.join(g.dir, 'out');
    fs.mkdirSync(out);
  });
  after(async () => { if (g) await g.stop(); });

  test('a save answer without an extension gets the default one', async () => {
    const call = await startCall(g, 'save_session_log', 'Zeile 1\nZeile 2 – Grüße', 'mein_log.txt');
    await g.nativeWindow('Session Log speichern');
    await g.typePath(path.join(out, 'neu'));
    assert.equal(await call.answer(), true);
    assert.equal(fs.readFileSync(path.join(out, 'neu.txt'), 'utf8'), 'Zeile 1\nZeile 2 – Grüße');
    assert.ok(!fs.existsSync(path.join(out, 'neu')));
  });

  test('a name that meets an existing file through the extension is confirmed first', async () => {
    const existing = path.join(out, 'alt.txt');
    fs.writeFileSync(existing, 'alter Inhalt');

    // "Abbrechen" keeps the chooser open; cancelling the chooser then answers false.
    let call = await startCall(g, 'save_session_log', 'neuer Inhalt', 'log.txt');
    await g.nativeWindow('Session Log speichern');
    await g.typePath(path.join(out, 'alt'));
    await g.nativeWindow('Datei ersetzen?');
    await g.keys('key:Escape');
    await g.waitFor(async () => !(await g.nativeWindowShown('Datei ersetzen?')), 5000, 'question gone');
    assert.ok(await g.nativeWindowShown('Session Log speichern'), 'the chooser stays open');
    await g.nativeWindow('Session Log speichern');
    await g.keys('key:Escape');
    assert.equal(await call.answer(), false);
    assert.equal(fs.readFileSync(existing, 'utf8'), 'alter Inhalt');

    // "Ersetzen" writes.
    call = await startCall(g, 'save_session_log', 'neuer Inhalt', 'log.txt');
    await g.nativeWindow('Session Log speichern');
    await g.typePath(path.join(out, 'alt'));
    await g.nativeWindow('Datei ersetzen?');
    await g.keys('key:alt+e');
    assert.equal(await call.answer(), true);
    assert.equal(fs.readFileSync(existing, 'utf8'), 'neuer Inhalt');
  });

  test('the open dialog answers the chosen file; a cancelled one answers null', async () => {
    const record = { type: 'creature', data: { name: 'Grauwolf', zeta: 1, alpha: 2 } };
    const file = path.join(out, 'wolf.json');
    fs.writeFileSync(file, JSON.stringify(record, null, 4));
    let call = await startCall(g, 'load_entity');
    await g.nativeWindow('Datei öffnen');
    await g.typePath(file, { location: true });
    const loaded = await call.answer();
    assert.deepEqual(loaded, record);
    assert.deepEqual(Object.keys(loaded.data), ['name', 'zeta', 'alpha']);

    call = await startCall(g, 'load_entity');
    await g.nativeWindow('Datei öffnen');
    await g.keys('key:Escape');
    assert.equal(await call.answer(), null);
  });
});
