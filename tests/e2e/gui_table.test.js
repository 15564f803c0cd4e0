// The table walk once in the real WebKitGTK windows under Xvfb, on a 1280×720 screen
// without a window manager: the main window fits the screen, GTK draws dark, a
// creature opens as a statblock in a viewer window, a save in the main window reaches
// that open tab through the desktop host's script evaluation, two of one entry are
// numbered in the tracker, and a language chosen in the main window reaches the
// viewer. Screenshots are checked for landmarks in the page, not for their size.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Gui, guiUnavailable, keyboardUnavailable } from './lib/gui.js';
import { SCREENSHOT_DIR } from './lib/browser.js';
import fs from 'node:fs';

const unavailable = guiUnavailable() || keyboardUnavailable();
if (unavailable) console.log(`# GUI table walk skipped: ${unavailable}`);

const OWL = {
  type: 'creature',
  data: { name: 'Eulenbär', size: 'Groß', creatureType: 'Monstrosität', alignment: 'gesinnungslos', cr: '3', ac: 13,
    acType: 'natürliche Rüstung', hp: 59, hpFormula: '7d10 + 21', speed: '12 m', str: 20, dex: 12, con: 17, int: 3, wis: 12, cha: 7,
    skills: 'Wahrnehmung +3', senses: 'Dunkelsicht 18 m',
    actions: [{ name: 'Schnabel', desc: 'Nahkampf-Waffenangriff: +7 auf Treffer. Treffer: 10 (1W10 + 5) Stichschaden.' }] },
  markdown: '# Eulenbär\n',
};

describe('the table in the desktop windows', { skip: unavailable || false, timeout: 180000 }, () => {
  let g, owl;
  before(async () => {
    g = await Gui.start({ screen: '1280x720' });
    await g.waitFor(async () => (await g.exec('return document.documentElement.dataset.karveltReady')) === '1', 15000, 'front page');
    await g.bridge('set_setting', 'last_seen_version', await g.bridge('get_version'));
    owl = (await g.bridge('save_entity', OWL)).path;
  });
  after(async () => { if (g) await g.stop(); });

  // The window has painted what the page holds now (two frames, then a moment).
  const shot = async (name) => {
    await g.execAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));');
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await g.screenshot(path.join(SCREENSHOT_DIR, `${name}.png`));
  };
  const until = (js, what, args = [], ms = 15000) => g.waitFor(async () => Boolean(await g.exec(js, args)), ms, what);
  const click = (selector) => g.exec('const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;', [selector]);

  test('the main window fits a 720-line screen, and GTK draws dark', async () => {
    const id = (await g.xdo('search', '--sync', '--onlyvisible', '--name', '^Karvelt: RPG Toolset$')).split('\n')[0];
    await g.waitFor(async () => {
      const geo = Object.fromEntries((await g.xdo('getwindowgeometry', '--shell', id)).split('\n').map((l) => l.split('=')));
      return Number(geo.WIDTH) <= 1280 && Number(geo.HEIGHT) <= 720 && Number(geo.X) >= 0 && Number(geo.Y) >= 0;
    }, 10000, 'the main window inside the screen');
    assert.equal(await g.exec('return matchMedia("(prefers-color-scheme: dark)").matches'), true);
    // The page's frame is whole: top bar at the top, the gear in the window.
    const m = await g.exec(`const r = (s) => document.querySelector(s).getBoundingClientRect();
      return { top: r('.topbar').top, gear: r('#settings-button').bottom, inner: innerHeight };`);
    assert.ok(m.top >= 0 && m.gear <= m.inner + 1, JSON.stringify(m));
    await shot('gui-table-main');
  });

  test('a statblock in a viewer window follows a save in the main window; the tracker numbers two of one entry', async () => {
    await g.bridge('open_viewer');
    await g.switchToWindow('viewer-1');
    await until('return document.querySelector(arguments[0]) !== null', 'the library card', [`.klib-card[data-path="${owl}"]`]);
    assert.equal(await click(`.klib-card[data-path="${owl}"]`), true);
    await until('return !!document.querySelector(".sb-statblock")', 'the statblock');
    assert.match(await g.exec('return document.querySelector(".sb-statblock").textContent'), /Trefferpunkte 59 \(7d10 \+ 21\)/);
    await shot('gui-table-viewer-statblock');

    await g.switchToWindow('main');
    const record = (await g.bridge('read_json_data', owl)).data;
    await g.execAsync('const [r, done] = arguments; window.karvelt.openCreator("creature", r).then(() => done(true));', [record]);
    await g.exec(`const hp = document.querySelector('.kc-page input[name="hp"]'); hp.value = '71';
      hp.dispatchEvent(new Event('input', { bubbles: true }));`);
    await click('.kc-actions [data-action="save"]');

    await g.switchToWindow('viewer-1');
    await until('return /Trefferpunkte 71 \\(7d10 \\+ 21\\)/.test(document.querySelector(".sb-statblock")?.textContent || "")',
      'the open tab with the new hit points');

    await click('#side-tab-dm_screen');
    await until('return !!document.querySelector(".kdm")', 'the DM screen');
    await g.exec('localStorage.removeItem("karvelt.dm.tracker")');
    for (let i = 0; i < 2; i++) {
      await click('.kdm [data-action="add-creature"]');
      await until(`return [...document.querySelectorAll('.kc-pick')].some((b) => b.textContent === 'Eulenbär')`, 'the pick list');
      await g.exec(`[...document.querySelectorAll('.kc-pick')].find((b) => b.textContent === 'Eulenbär').click()`);
      await until(`return document.querySelectorAll('.kdm-row').length === ${i + 1}`, `combatant ${i + 1}`);
    }
    assert.deepEqual(await g.exec('return [...document.querySelectorAll("input.kdm-name")].map((x) => x.value).sort()'),
      ['Eulenbär 1', 'Eulenbär 2']);
    assert.equal(await g.exec('return document.querySelector(".kdm-row .kdm-hpval").textContent'), '71 / 71');
    await shot('gui-table-tracker');
  });

  test('a language chosen in the main window reaches the open viewer', async () => {
    await g.switchToWindow('main');
    await g.bridge('set_setting', 'lang', 'en');
    await g.switchToWindow('viewer-1');
    await until('return document.documentElement.lang === "en" && /Hit Points 71/.test(document.querySelector(".sb-statblock")?.textContent || "")',
      'the viewer in English');
    await shot('gui-table-viewer-en');
    await g.switchToWindow('main');
    await g.bridge('set_setting', 'lang', 'de');
  });
});
