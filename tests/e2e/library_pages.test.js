// The library pages in Chromium over the headless bridge: saved entries appear as
// cards with their images (data URL, local file, remote address), a document opens
// in a viewer tab (Markdown, a creature as statblock, edit in place, screenshot,
// Markdown from disk), a library session round trip, "Laden" into a creator, and the
// archive and Token-Schmiede sections of the settings.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt, until, VERSION } from './lib/karvelt.js';
import { Fake } from './lib/fakes.js';
import { closeBrowser, closePage, openPage, screenshot } from './lib/browser.js';

after(closeBrowser);

const SEEN = { 'settings.json': JSON.stringify({ last_seen_version: VERSION }) };
// A 2x2 red PNG.
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';
const PNG = Buffer.from(PNG_B64, 'base64');
const isPng = (buf) => buf.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));


const cardImages = (page) => page.$$eval('.klib-card', (cards) => cards.map((c) => {
  const img = c.querySelector('img');
  return { name: c.querySelector('.klib-name').textContent, src: img.getAttribute('src') || '', width: img.naturalWidth };
}));

describe('library pages', () => {
  let k, fake, remoteUrl;
  before(async () => {
    [k, fake] = await Promise.all([Karvelt.start({ userFiles: SEEN }), Fake.start('fake_service')]);
    await fake.script([{ path: '/remote.png', status: 200, body_base64: PNG_B64, content_type: 'image/png' }]);
    remoteUrl = `${fake.url}/remote.png`;
    const local = path.join(k.library, 'generated_images', 'portrait.png');
    fs.mkdirSync(path.dirname(local), { recursive: true });
    fs.writeFileSync(local, PNG);
    fs.mkdirSync(path.join(k.library, 'stories', 'maps'), { recursive: true });
    fs.writeFileSync(path.join(k.library, 'stories', 'maps', 'turm.png'), PNG);
    await k.call('save_entity', {
      type: 'creature',
      data: { name: 'Goblin', size: 'Klein', creatureType: 'Humanoid', alignment: 'neutral böse', ac: 15, acType: 'Lederrüstung',
              hp: 7, hpFormula: '2W6', speed: '9 m', str: 8, dex: 14, con: 10, int: 10, wis: 8, cha: 8, cr: '1/4',
              actions: [{ name: 'Krummsäbel', desc: 'Nahkampfangriff: +4 zum Treffen.' }],
              imageUrl: `data:image/png;base64,${PNG_B64}` },
      markdown: '# Goblin\n\nEin kleiner Unhold.',
    });
    await k.call('save_entity', { type: 'npc', data: { name: 'Mira', imageUrl: local }, markdown: '# Mira\n\nDie Weise.' });
    await k.call('save_entity', { type: 'item', data: { name: 'Seil', imageUrl: remoteUrl }, markdown: '# Seil\n\n15 m Hanf.' });
    await k.call('save_entity', { type: 'story', data: { name: 'Turm' },
                                  markdown: '# Der alte Turm\n\n![Karte](maps/turm.png)\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n<script>window.__pwned = 1</script>' });
    await k.call('open_viewer');
  });
  after(async () => { await Promise.all([k.stop(), fake.stop()]); });

  test('saved entries appear as cards with their images; filter and tabs; refresh after a save', async () => {
    const page = await openPage(k, 'viewer-1');
    try {
      await page.waitForSelector('.klib[data-state="ready"] .klib-card');
      await until(async () => (await cardImages(page)).filter((c) => c.width > 0).length === 4, { what: 'four images' });
      const cards = await cardImages(page);
      const by = Object.fromEntries(cards.map((c) => [c.name, c]));
      assert.deepEqual(Object.keys(by).sort(), ['Der alte Turm', 'Goblin', 'Mira', 'Seil']);
      assert.match(by.Goblin.src, /^data:image\/png;base64,/);
      assert.match(by.Mira.src, /^data:image\/png;base64,/, 'a local path is read through read_local_image');
      assert.equal(by.Seil.src, remoteUrl);
      assert.match(by['Der alte Turm'].src, /^data:image\/png;base64,/, 'a relative Markdown image beside the entry');

      await screenshot(page, 'library-viewer-cards');
      await page.click('.klib-tab[data-category="npcs"]');
      assert.deepEqual((await cardImages(page)).map((c) => c.name), ['Mira']);
      await page.click('.klib-tab[data-category="all"]');
      await page.fill('.klib-filter', 'go');
      assert.deepEqual((await cardImages(page)).map((c) => c.name), ['Goblin']);
      await page.fill('.klib-filter', '');

      await k.call('save_entity', { type: 'spell', data: { name: 'Feuerball' }, markdown: '# Feuerball' });
      await page.click('.klib-refresh');
      await page.waitForSelector('.klib-card[data-category="spells"]');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });

  test('a document opens in a viewer tab: Markdown made safe, a creature as statblock', async () => {
    const page = await openPage(k, 'viewer-1');
    try {
      await page.click('.klib-card[data-path$="Turm.md"]');
      await page.waitForSelector('.kview-doc[data-view="markdown"] .kview-md h1');
      assert.equal(await page.textContent('.kview-md h1'), 'Der alte Turm');
      assert.equal(await page.$$eval('.kview-md table td', (tds) => tds.map((td) => td.textContent).join(',')), '1,2');
      assert.equal(await page.$('.kview-md script'), null);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await until(() => page.$eval('.kview-md img', (img) => img.naturalWidth > 0), { what: 'the map image' });

      await page.click('.klib-card[data-path$="Goblin.md"]');
      await page.waitForSelector('.kview-doc[data-view="statblock"] .sb-name');
      assert.equal(await page.textContent('.sb-name'), 'Goblin');
      assert.match(await page.textContent('.sb-statblock'), /Rüstungsklasse 15 \(Lederrüstung\)/);
      assert.match(await page.textContent('.sb-abilities'), /14 \(\+2\)/);
      assert.deepEqual(await page.$$eval('.viewer-tab-title', (b) => b.map((x) => x.textContent)), ['Der alte Turm', 'Goblin']);
      await screenshot(page, 'library-viewer-statblock');
      await page.click('[data-action="toggle-view"]');
      await page.waitForSelector('.kview-doc[data-view="markdown"]');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });

  test('edit in place, screenshot, popout and Markdown from disk', async () => {
    const page = await openPage(k, 'viewer-1');
    try {
      // A document without a creator of its own, written through the library so the
      // listing holds it.
      const handout = path.join(k.library, 'documents', 'Aushang.md');
      assert.equal(await k.call('save_updated_entity', handout, { markdown: '# Aushang\n\nGesucht: ein Drache.' }), true);
      // An entry with a record is edited in its creator's form: record and Markdown stay one.
      await page.click('.klib-card[data-path$="Mira.md"]');
      await page.waitForSelector('.kview-doc .kview-md h1');
      await page.click('[data-action="edit"]');
      await page.fill('.kview-editor-form input[name="occupation"]', 'Seherin');
      await page.click('.kview-editor-form .kc-actions [data-action="save"]');
      await page.waitForSelector('.kview-doc .kview-md h1');
      const md = path.join(k.library, 'npcs', 'Mira.md');
      const stored = JSON.parse(fs.readFileSync(md.replace('.md', '.json'), 'utf8'));
      assert.equal(stored.data.occupation, 'Seherin');
      assert.equal(stored.data.imageUrl, path.join(k.library, 'generated_images', 'portrait.png'), 'members the form keeps');
      assert.equal(fs.readFileSync(md, 'utf8'), stored.markdown);
      assert.match(stored.markdown, /Seherin/);
      assert.match(await page.textContent('.kview-md'), /Seherin/);

      // A document without a creator is edited as Markdown.
      await page.click('.klib-card[data-path$="Aushang.md"]');
      await page.waitForSelector('.kview-doc .kview-md h1');
      await page.click('[data-action="edit"]');
      await page.fill('.kview-edit-md', '# Aushang\n\nGesucht: zwei Drachen.');
      await page.click('.kview-editor [data-action="save"]');
      await page.waitForSelector('.kview-doc .kview-md p');
      assert.equal(fs.readFileSync(handout, 'utf8'), '# Aushang\n\nGesucht: zwei Drachen.');
      await page.click('.viewer-tab-title:text("Mira")');

      const shot = path.join(k.dir, 'mira-shot.png');
      await k.queueDialogs([shot]);
      await page.click('[data-action="screenshot"]');
      await until(() => fs.existsSync(shot), { what: 'the screenshot file', timeout: 15000 });
      assert.ok(isPng(fs.readFileSync(shot)));
      const dialog = (await k.dialogs()).at(-1);
      assert.equal(dialog.title, 'Screenshot speichern');
      assert.equal(dialog.proposed_name, 'Mira.png');

      await page.click('[data-action="popout"]');
      await until(async () => (await k.window('popout'))?.scripts?.some((s) => s.includes('Mira.md')), { what: 'the popout tab' });

      const disk = path.join(k.dir, 'Notizen.md');
      fs.writeFileSync(disk, '# Notizen vom Abend\n\nDrache gesichtet.');
      await k.queueDialogs([[disk]]);
      await page.click('[data-action="load-md"]');
      await page.waitForSelector('.viewer-tab-title:text("Notizen")');
      assert.equal(await page.textContent('.kview-md h1'), 'Notizen vom Abend');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });

  test('a library session round trip', async () => {
    const page = await openPage(k, 'viewer-1');
    try {
      await page.click('.klib-card[data-path$="Goblin.md"]');
      await page.click('.klib-card[data-path$="Seil.md"]');
      await page.waitForSelector('.viewer-tab-title:text("Seil")');
      await page.click('#side-tab-sessions');
      await page.waitForSelector('.kses');
      await page.fill('.kses-name', 'Abend 3');
      await page.fill('.kses-notes', 'Goblins im Wald');
      await page.click('[data-action="save-session"]');
      await page.waitForSelector('.kses-item');
      await screenshot(page, 'library-viewer-sessions');
      const files = fs.readdirSync(path.join(k.library, 'sessions'));
      assert.equal(files.length, 1);
      assert.match(files[0], /_Abend 3\.json$/);
      const doc = JSON.parse(fs.readFileSync(path.join(k.library, 'sessions', files[0]), 'utf8'));
      assert.equal(doc.count, 2);
      assert.deepEqual(doc.files.map((f) => f.title), ['Goblin', 'Seil']);

      for (;;) {
        const close = await page.$('.viewer-tab-close');
        if (!close) break;
        await close.click();
      }
      assert.equal(await page.$('.viewer-tab'), null);
      await page.click('[data-action="load-session"]');
      await page.waitForSelector('.viewer-tab-title:text("Seil")');
      assert.deepEqual(await page.$$eval('.viewer-tab-title', (b) => b.map((x) => x.textContent)), ['Goblin', 'Seil']);
      assert.match(await page.textContent('.kses-loaded-notes'), /Goblins im Wald/);

      await page.click('[data-action="delete-session"]');
      await page.click('.modal-confirm .btn-danger');
      await until(async () => !(await page.$('.kses-item')), { what: 'the list to empty' });
      assert.deepEqual(fs.readdirSync(path.join(k.library, 'sessions')), []);
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });

  test('Laden opens an entry into its creator', async () => {
    const page = await openPage(k, 'main');
    try {
      await page.click('[data-panel="load"]');
      await page.waitForSelector('.modal-load .klib[data-state="ready"] .klib-card');
      await screenshot(page, 'library-load-panel');
      await page.click('.modal-load .klib-card[data-path$="Goblin.md"]');
      await until(() => page.evaluate(() => document.documentElement.dataset.currentModule === 'creature'), { what: 'the creature creator' });
      await page.waitForSelector('.modal-load', { state: 'detached' });
      await until(() => page.$eval('[data-module-host="creature"] input[name="name"]', (i) => i.value === 'Goblin').catch(() => false),
        { what: 'the record in the creator' });
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });

  test('settings: ZIP export with its result, a token from a picture', async () => {
    const page = await openPage(k, 'main');
    try {
      await page.click('#settings-button');
      await page.click('#settings-tab-archive');
      const zip = path.join(k.dir, 'Sicherung');
      await k.queueDialogs([zip]);
      await page.click('#archive-export');
      await page.waitForSelector('#archive-result[data-state="done"]');
      assert.equal(await page.textContent('.karc-path'), `${zip}.zip`);
      assert.ok(fs.statSync(`${zip}.zip`).size > 100);
      await k.queueDialogs([null]);
      await page.click('#archive-export');
      await page.waitForSelector('#archive-result[data-state="cancelled"]');

      await page.click('#settings-tab-tools');
      await page.waitForSelector('#token-file', { state: 'attached' });
      const pic = path.join(k.dir, 'held.png');
      fs.writeFileSync(pic, PNG);
      await page.setInputFiles('#token-file', pic);
      await until(() => page.inputValue('#token-name').then((v) => v === 'held_token.png'), { what: 'the picture' });
      const token = path.join(k.dir, 'held_token.png');
      await k.queueDialogs([token]);
      await page.click('#token-save');
      await until(() => fs.existsSync(token), { what: 'the token file' });
      assert.ok(isPng(fs.readFileSync(token)));
      const d = (await k.dialogs()).at(-1);
      assert.deepEqual(d, { kind: 'save', title: '', proposed_name: 'held_token.png', default_extension: null, filters: [['PNG', '*.png']] });
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });
});
