// At the table, in Chromium over the headless host: the viewer follows the library
// (a save in the main window, an edit from another viewer window, an edit behind the
// program's back, a language switch, a reload), "Bearbeiten" keeps record and text
// together, the statblock holds every field and reads like a published one, the
// tracker numbers, skips, adds the party, writes play state back and travels in a
// session, and session logs are in both lists. A visible text of a German page is
// never a text key or an English back-end message.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt, sleep, until } from './lib/karvelt.js';
import { closeBrowser, closePage, openPage, screenshot } from './lib/browser.js';
import { visibleTextProblems } from './lib/visible_text.js';

after(closeBrowser);

const SEEN = { 'settings.json': JSON.stringify({ last_seen_version: '1.0.56' }) };
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==';

const EULENBAER = {
  type: 'creature',
  data: { name: 'Eulenbär', size: 'Groß', creatureType: 'Monstrosität', alignment: 'gesinnungslos', cr: '3', xp: 700, pb: 2,
    ac: 13, acType: 'natürliche Rüstung', hp: 59, hpFormula: '7d10 + 21', speed: '12 m', str: 20, dex: 12, con: 17, int: 3, wis: 12, cha: 7,
    saves: '', skills: 'Wahrnehmung +3', vulnerabilities: '', resistances: '', immunities: '', conditionImmunities: '',
    senses: 'Dunkelsicht 18 m', languages: '', languageNote: '',
    traits: [{ name: 'Scharfe Sinne', desc: 'Der Eulenbär ist bei Würfen auf Weisheit (Wahrnehmung), die Sicht oder Geruch erfordern, im Vorteil.' }],
    actions: [{ name: 'Mehrfachangriff', desc: 'Der Eulenbär führt zwei Angriffe aus: einen mit dem Schnabel und einen mit den Klauen.' },
      { name: 'Schnabel', desc: 'Nahkampf-Waffenangriff: +7 auf Treffer, Reichweite 1,5 m, ein Ziel. Treffer: 10 (1W10 + 5) Stichschaden.' },
      { name: 'Klauen', desc: 'Nahkampf-Waffenangriff: +7 auf Treffer, Reichweite 1,5 m, ein Ziel. Treffer: 14 (2W8 + 5) Hiebschaden.' }],
    bonusActions: [], reactions: [], legendaryCount: '', legendaryActions: [],
    description: 'Halb Eule, halb Bär, ganz schlechte Laune.', encounter: 'Ein Schrei zerreißt die Nacht.', loot: 'Zwei Federn', imageUrl: '' },
  markdown: '# Eulenbär\n',
};
const character = (name, extra = {}) => ({
  type: 'character',
  data: { name, level: 5, class: 'Waldläufer', maxHp: 38, currentHp: 30, ac: 15, dex: 16, ...extra },
  markdown: `# ${name}\n`,
});

const tabContent = (page) => page.evaluate(() => document.getElementById('tab-content').textContent);
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

async function noTextProblems(page, where) {
  assert.deepEqual(await visibleTextProblems(page), [], where);
}

describe('the viewer at the table', () => {
  let k, owl, lyra, borin, mira;
  before(async () => {
    k = await Karvelt.start({ userFiles: SEEN });
    owl = (await k.call('save_entity', EULENBAER)).path;
    lyra = (await k.call('save_entity', character('Lyra', { playData: { tempHp: 0, conditions: ['Vergiftet'] } }))).path;
    borin = (await k.call('save_entity', character('Borin', { maxHp: 44, currentHp: 44, dex: 8 }))).path;
    mira = (await k.call('save_entity', { type: 'npc', data: { name: 'Mira', occupation: 'Kräuterfrau' }, markdown: '# Mira\n' })).path;
    await k.call('save_entity', { type: 'log', data: { name: 'Sitzung 7', date: '2024-05-04', sessionNumber: 7, description: 'Am Fluss.' },
                                  markdown: '# Sitzung 7\n' });
    await k.call('open_viewer');
    await k.call('open_viewer');
  });
  after(async () => { await k?.stop(); });

  test('a save in the main window reaches the open tab and the list; the scroll position stays', async () => {
    const viewer = await openPage(k, 'viewer-1', { viewport: { width: 1100, height: 460 } });
    const main = await openPage(k, 'main');
    try {
      await viewer.click(`.klib-card[data-path="${owl}"]`);
      await viewer.waitForSelector('.sb-statblock');
      await viewer.evaluate(() => { document.getElementById('tab-content').scrollTop = 160; });
      const before = await viewer.evaluate(() => document.getElementById('tab-content').scrollTop);
      assert.ok(before > 100, `the tab scrolls (${before})`);

      const record = (await k.call('read_json_data', owl)).data;
      await main.evaluate((r) => window.karvelt.openCreator('creature', r), record);
      await main.fill('.kc-page input[name="hp"]', '70');
      await main.click('.kc-actions [data-action="save"]');
      await viewer.waitForFunction(() => /Trefferpunkte 70 \(7d10 \+ 21\)/.test(document.querySelector('.sb-statblock')?.textContent || ''));
      const afterScroll = await viewer.evaluate(() => document.getElementById('tab-content').scrollTop);
      assert.ok(Math.abs(afterScroll - before) <= 2, `scroll kept: ${before} → ${afterScroll}`);

      // A new entry saved in the main window appears in the viewer's list by itself.
      await main.evaluate(() => window.karvelt.openCreator('creature', { type: 'creature', data: { name: 'Kobold', hp: 5 } }));
      await main.click('.kc-actions [data-action="save"]');
      await viewer.waitForSelector('.klib-card[data-path$="Kobold.md"]');
      await noTextProblems(viewer, 'viewer after the save');
      assert.deepEqual(viewer.karveltErrors, []);
      assert.deepEqual(main.karveltErrors, []);
    } finally {
      await closePage(main);
      await closePage(viewer);
    }
  });

  test('an edit from another viewer window and a language switch arrive without a reload; tabs survive a reload', async () => {
    const viewer = await openPage(k, 'viewer-1');
    const main = await openPage(k, 'main');
    try {
      await viewer.click(`.klib-card[data-path="${mira}"]`);
      await viewer.waitForSelector('.kview-doc .kview-md h1');
      const rec = (await k.callIn('viewer-2', 'read_json_data', mira)).data;
      const next = { ...rec, data: { ...rec.data, occupation: 'Seherin' }, markdown: '# Mira\n\nSeherin vom Turm.\n' };
      assert.equal(await k.callIn('viewer-2', 'save_updated_entity', mira, next), true);
      await viewer.waitForFunction(() => /Seherin vom Turm/.test(document.getElementById('tab-content').textContent));

      await main.click('#settings-button');
      await main.click('.settings-tab[data-section="language"]');
      await main.click('label[for="lang-en"]');
      await viewer.waitForFunction(() => document.documentElement.lang === 'en');
      await viewer.waitForSelector('[data-action="edit"]:text("Edit")');
      await main.click('label[for="lang-de"]');
      await viewer.waitForSelector('[data-action="edit"]:text("Bearbeiten")');

      await viewer.click(`.klib-card[data-path="${owl}"]`);
      await viewer.waitForSelector('.sb-statblock');
      await sleep(300);
      const titles = () => viewer.$$eval('.viewer-tab-title', (b) => b.map((x) => `${x.textContent}:${x.getAttribute('aria-selected')}`));
      const before = await titles();
      assert.deepEqual(before, ['Mira:false', 'Eulenbär:true']);
      await viewer.reload();
      await viewer.waitForSelector('html[data-karvelt-ready]', { state: 'attached' });
      await viewer.waitForSelector('.sb-statblock');
      assert.deepEqual(await titles(), before);
      assert.deepEqual(viewer.karveltErrors, []);
    } finally {
      await closePage(main);
      await closePage(viewer);
    }
  });

  test('a tab with unsaved edits asks before it takes a new version; a removed entry stays with a notice', async () => {
    const viewer = await openPage(k, 'viewer-1');
    try {
      await viewer.click(`.klib-card[data-path="${mira}"]`);
      await viewer.click('[data-action="edit"]');
      await viewer.fill('.kview-editor-form input[name="occupation"]', 'Meine Änderung');
      const rec = (await k.call('read_json_data', mira)).data;
      await k.call('save_updated_entity', mira, { ...rec, data: { ...rec.data, occupation: 'Hexe' }, markdown: '# Mira\n\nHexe.\n' });
      await viewer.click('#tab-changed-keep');
      await viewer.waitForSelector('[data-notice="stale"]');
      assert.equal(await viewer.inputValue('.kview-editor-form input[name="occupation"]'), 'Meine Änderung');
      await k.call('save_updated_entity', mira, { ...rec, data: { ...rec.data, occupation: 'Hexe' }, markdown: '# Mira\n\nHexe vom Moor.\n' });
      await viewer.click('#tab-changed-reload');
      await viewer.waitForFunction(() => /Hexe vom Moor/.test(document.getElementById('tab-content').textContent));
      assert.equal(await viewer.locator('.kview-editor-form').count(), 0);

      // Changes made behind the program's back (a sync tool writes a temporary file
      // and renames it over the entry; then the entry is moved away) reach the open
      // tab through the library's watcher, without a save or a click.
      const gone = path.join(k.library, 'npcs', 'Mira.md');
      fs.writeFileSync(`${gone}.sync-tmp`, '# Mira\n\nHexe vom Moor, von außen geändert.\n');
      fs.renameSync(`${gone}.sync-tmp`, gone);
      await viewer.waitForFunction(() => /von außen geändert/.test(document.getElementById('tab-content').textContent),
                                   null, { timeout: 5000 });
      fs.renameSync(gone, `${gone}.bak`);
      await viewer.waitForSelector('[data-notice="removed"]', { timeout: 5000 });
      assert.match(await tabContent(viewer), /von außen geändert/, 'the last version stays readable');
      fs.renameSync(`${gone}.bak`, gone);
      assert.deepEqual(viewer.karveltErrors, []);
    } finally {
      await closePage(viewer);
    }
  });

  test('"Bearbeiten" edits the record: statblock, text, files and tracker show the same hit points', async () => {
    const sumpf = (await k.call('save_entity', { type: 'creature', data: { name: 'Sumpfschrat', hp: 65, hpFormula: '10d8 + 20', ac: 12, cr: '2' },
                                                 markdown: '# Sumpfschrat\n\n**Trefferpunkte:** 65\n' })).path;
    const viewer = await openPage(k, 'viewer-1');
    try {
      await viewer.click('.klib-refresh');
      await viewer.click(`.klib-card[data-path="${sumpf}"]`);
      await viewer.click('[data-action="edit"]');
      await viewer.waitForSelector('.kview-editor-form .kc-page');
      assert.equal(await viewer.locator('.kview-edit-md').count(), 0, 'no free Markdown edit for an entry with a record');
      await viewer.fill('.kview-editor-form input[name="hp"]', '70');
      await viewer.click('.kview-editor-form .kc-actions [data-action="save"]');
      await viewer.waitForSelector('.kview-doc[data-view="statblock"]');
      assert.match(await viewer.textContent('.sb-statblock'), /Trefferpunkte 70 \(10d8 \+ 20\)/);
      await viewer.click('[data-action="toggle-view"]');
      assert.match(await viewer.textContent('.kview-md'), /Trefferpunkte: 70 \(10d8 \+ 20\)/);
      assert.doesNotMatch(await viewer.textContent('.kview-md'), /65/);
      const stored = readJson(sumpf.replace(/\.md$/, '.json'));
      assert.equal(stored.data.hp, 70);
      assert.equal(fs.readFileSync(sumpf, 'utf8'), stored.markdown);

      await viewer.click('#side-tab-dm_screen');
      await viewer.evaluate(() => localStorage.removeItem('karvelt.dm.tracker'));
      await viewer.reload();
      await viewer.waitForSelector('html[data-karvelt-ready]', { state: 'attached' });
      await viewer.click('#side-tab-dm_screen');
      await viewer.click('.kdm [data-action="add-creature"]');
      await viewer.locator('.kc-pick', { hasText: 'Sumpfschrat' }).click();
      await viewer.waitForSelector('.kdm-row .kdm-hpval');
      assert.equal(await viewer.textContent('.kdm-row .kdm-hpval'), '70 / 70');
      assert.deepEqual(viewer.karveltErrors, []);
    } finally {
      await closePage(viewer);
    }
  });

  test('the tracker numbers, skips the fallen, adds the party, writes play state back and travels in a session', async () => {
    const viewer = await openPage(k, 'viewer-1', { viewport: { width: 1280, height: 1000 } });
    try {
      await viewer.evaluate(() => { localStorage.removeItem('karvelt.dm.tracker'); sessionStorage.clear(); });
      await viewer.reload();
      await viewer.waitForSelector('html[data-karvelt-ready]', { state: 'attached' });
      await viewer.click('#side-tab-dm_screen');
      await viewer.waitForSelector('.kdm');
      // "Nicht begonnen" and "Nächster Zug" side by side without touching.
      const [round, nextBtn] = await Promise.all(['.kdm-round', '.kdm [data-action="next"]'].map((s) => viewer.locator(s).boundingBox()));
      assert.equal(await viewer.textContent('.kdm-round'), 'Nicht begonnen');
      const apart = (a, b) => a.x + a.width <= b.x + 0.5 || b.x + b.width <= a.x + 0.5 || a.y + a.height <= b.y + 0.5 || b.y + b.height <= a.y + 0.5;
      assert.ok(apart(round, nextBtn), `round text ${JSON.stringify(round)} clear of ${JSON.stringify(nextBtn)}`);

      for (let i = 0; i < 2; i++) {
        await viewer.click('.kdm [data-action="add-creature"]');
        await viewer.locator('.kc-pick', { hasText: 'Eulenbär' }).click();
      }
      await viewer.click('.kdm [data-action="add-party"]');
      await viewer.waitForSelector('.kdm-party-list input[type="checkbox"]');
      assert.equal(await viewer.locator('.kdm-party-list input:checked').count(), 2);
      await viewer.click('.modal .btn-primary');
      await viewer.waitForFunction(() => document.querySelectorAll('.kdm-row').length === 4);
      const row = (name) => viewer.locator('.kdm-row', { has: viewer.locator(`input.kdm-name[value="${name}"]`) });
      const names = await viewer.$$eval('input.kdm-name', (xs) => xs.map((x) => x.value).sort());
      assert.deepEqual(names, ['Borin', 'Eulenbär 1', 'Eulenbär 2', 'Lyra']);
      assert.deepEqual(await viewer.$$eval('input.kdm-name', (xs) => xs.filter((x) => x.scrollWidth > x.clientWidth + 1).map((x) => x.value)), [],
        'no name is cut');
      assert.match(await row('Lyra').locator('.kdm-conds').innerText(), /Vergiftet/, 'stored conditions are shown');
      await screenshot(viewer, 'table-tracker-de');

      for (const [name, init] of [['Eulenbär 1', 20], ['Eulenbär 2', 15], ['Lyra', 10], ['Borin', 5]]) {
        await row(name).locator('.kdm-init input').fill(String(init));
        await row(name).locator('.kdm-init input').dispatchEvent('change');
      }
      await row('Eulenbär 1').locator('.kdm-hp input:not(.kdm-temp)').fill('100');
      await row('Eulenbär 1').locator('.kdm-hp button.kc-danger').click();
      assert.equal(await row('Eulenbär 1').getAttribute('data-down'), 'true');
      assert.match(await row('Eulenbär 1').innerText(), /kampfunfähig/);

      const acting = () => viewer.locator('.kdm-active input.kdm-name').inputValue();
      const order = [];
      for (let i = 0; i < 4; i++) {
        await viewer.click('.kdm [data-action="next"]');
        order.push(`${await viewer.textContent('.kdm-round')}: ${await acting()}`);
      }
      assert.deepEqual(order, ['Runde 1: Eulenbär 2', 'Runde 1: Lyra', 'Runde 1: Borin', 'Runde 2: Eulenbär 2']);

      // Lyra: temporary hit points, damage to 0 (not skipped: death saves), a condition.
      await row('Lyra').locator('.kdm-temp').fill('5');
      await row('Lyra').locator('.kdm-temp').dispatchEvent('change');
      await row('Lyra').locator('.kdm-hp input:not(.kdm-temp)').fill('40');
      await row('Lyra').locator('.kdm-hp button.kc-danger').click();
      await row('Lyra').locator('.kdm-cond-add').selectOption('prone');
      assert.match(await row('Lyra').innerText(), /Todesrettungswürfe/);
      await viewer.click('.kdm [data-action="next"]');
      assert.equal(await acting(), 'Lyra', 'a character at 0 keeps its turn');
      const lyraJson = lyra.replace(/\.md$/, '.json');
      await until(() => {
        const d = readJson(lyraJson).data;
        return d.currentHp === 0 && d.playData.tempHp === 0 && JSON.stringify(d.playData.conditions) === '["Vergiftet","Liegend"]'
          && /0 \/ 38/.test(fs.readFileSync(lyra, 'utf8'));
      }, { what: 'Lyra written back, record and text', timeout: 10000 });
      assert.equal(readJson(lyraJson).markdown, fs.readFileSync(lyra, 'utf8'));

      // A change of the character made elsewhere comes into the tracker.
      const rec = readJson(lyraJson);
      await k.call('save_updated_entity', lyra, { ...rec, data: { ...rec.data, currentHp: 12 } });
      await viewer.waitForFunction(() => [...document.querySelectorAll('.kdm-row')].some((r) =>
        r.querySelector('input.kdm-name')?.value === 'Lyra' && r.querySelector('.kdm-hpval')?.textContent === '12 / 38'));

      // A session without any tab holds the fight and gives it back.
      await viewer.click('#side-tab-sessions');
      await viewer.fill('.kses-name', 'Kampf am Fluss');
      await viewer.click('[data-action="save-session"]');
      await viewer.waitForSelector('.kses-item:has-text("Kampf am Fluss")');
      await viewer.click('#side-tab-dm_screen');
      await viewer.click('.kdm [data-action="clear"]');
      await viewer.click('.modal .btn-danger');
      await viewer.waitForSelector('.kdm-empty');
      await viewer.click('#side-tab-sessions');
      await viewer.locator('.kses-item', { hasText: 'Kampf am Fluss' }).locator('[data-action="load-session"]').click();
      await viewer.click('#side-tab-dm_screen');
      await viewer.waitForFunction(() => document.querySelectorAll('.kdm-row').length === 4);
      assert.equal(await viewer.textContent('.kdm-round'), 'Runde 2');
      assert.equal(await acting(), 'Lyra');
      assert.equal(await row('Lyra').locator('.kdm-hpval').textContent(), '12 / 38');
      assert.match(await row('Lyra').locator('.kdm-conds').innerText(), /Vergiftet[\s\S]*Liegend/);
      assert.equal(await row('Eulenbär 1').getAttribute('data-down'), 'true');
      await noTextProblems(viewer, 'tracker');
      assert.deepEqual(viewer.karveltErrors, []);
    } finally {
      await closePage(viewer);
    }
  });

  test('the table in both languages: a creature statblock and two of one entry in the tracker', async () => {
    for (const lang of ['de', 'en']) {
      await k.call('set_setting', 'lang', lang);
      const viewer = await openPage(k, 'viewer-1', { viewport: { width: 1280, height: 800 } });
      try {
        await viewer.evaluate(() => { localStorage.removeItem('karvelt.dm.tracker'); sessionStorage.clear(); });
        await viewer.reload();
        await viewer.waitForSelector('html[data-karvelt-ready]', { state: 'attached' });
        await viewer.click(`.klib-card[data-path="${owl}"]`);
        await viewer.waitForSelector('.sb-statblock');
        assert.match(await viewer.textContent('.sb-statblock'), lang === 'de' ? /Rüstungsklasse 13/ : /Armor Class 13/);
        await screenshot(viewer, `table-viewer-statblock-${lang}`);
        await viewer.click('#side-tab-dm_screen');
        for (let i = 0; i < 2; i++) {
          await viewer.click('.kdm [data-action="add-creature"]');
          await viewer.locator('.kc-pick', { hasText: 'Eulenbär' }).click();
        }
        await viewer.waitForFunction(() => document.querySelectorAll('.kdm-row').length === 2);
        assert.deepEqual(await viewer.$$eval('input.kdm-name', (xs) => xs.map((x) => x.value).sort()), ['Eulenbär 1', 'Eulenbär 2']);
        await viewer.click('.kdm [data-action="next"]');
        await screenshot(viewer, `table-tracker-two-${lang}`);
        if (lang === 'de') await noTextProblems(viewer, 'statblock and tracker');
        assert.deepEqual(viewer.karveltErrors, []);
      } finally {
        await closePage(viewer);
      }
    }
    await k.call('set_setting', 'lang', 'de');
  });

  test('session logs are in the viewer\'s library and in "Laden" under their own heading', async () => {
    const viewer = await openPage(k, 'viewer-1');
    const main = await openPage(k, 'main');
    try {
      await viewer.click('.klib-tab[data-category="others"]');
      assert.equal(await viewer.textContent('.klib-tab[data-category="others"] span'), 'Sitzungsprotokolle');
      await viewer.waitForSelector('.klib-card[data-path$="Sitzung 7.md"]');
      await main.click('#topbar [data-panel="load"]');
      await main.click('.modal-load .klib-tab[data-category="others"]');
      await main.click('.modal-load .klib-card[data-path$="Sitzung 7.md"]');
      await main.waitForSelector('.kc-page[data-creator="log"]');
      assert.equal(await main.inputValue('.kc-page input[name="name"]'), 'Sitzung 7');
      await noTextProblems(main, 'log in its creator');
      assert.deepEqual(viewer.karveltErrors, []);
      assert.deepEqual(main.karveltErrors, []);
    } finally {
      await closePage(main);
      await closePage(viewer);
    }
  });
});

describe('the statblock', () => {
  const OWLBEAR = {
    type: 'creature',
    data: { name: 'Owlbear', size: 'Large', creatureType: 'monstrosity', alignment: 'unaligned', cr: '3', xp: 700, pb: 2,
      ac: 13, acType: 'natural armor', hp: 59, hpFormula: '7d10 + 21', speed: '40 ft.', str: 20, dex: 12, con: 17, int: 3, wis: 12, cha: 7,
      saves: '', skills: 'Perception +3', vulnerabilities: '', resistances: '', immunities: '', conditionImmunities: '',
      senses: 'darkvision 60 ft.', languages: '', languageNote: '',
      traits: [{ name: 'Keen Sight and Smell', desc: 'The owlbear has advantage on Wisdom (Perception) checks that rely on sight or smell.' }],
      actions: [{ name: 'Multiattack', desc: 'The owlbear makes two attacks: one with its beak and one with its claws.' },
        { name: 'Beak', desc: 'Melee Weapon Attack: +7 to hit, reach 5 ft., one target. Hit: 10 (1d10 + 5) piercing damage.' },
        { name: 'Claws', desc: 'Melee Weapon Attack: +7 to hit, reach 5 ft., one target. Hit: 14 (2d8 + 5) slashing damage.' }],
      bonusActions: [], reactions: [], legendaryCount: '', legendaryActions: [], description: '', encounter: '', loot: '', imageUrl: '' },
    markdown: '# Owlbear\n',
  };
  // The owlbear as 5e.tools prints it (Monster Manual), line for line.
  const OWLBEAR_LINES = [
    'Owlbear', 'Large monstrosity, unaligned',
    'Armor Class 13 (natural armor)', 'Hit Points 59 (7d10 + 21)', 'Speed 40 ft.',
    'STR DEX CON INT WIS CHA', '20 (+5) 12 (+1) 17 (+3) 3 (−4) 12 (+1) 7 (−2)',
    'Skills Perception +3', 'Senses darkvision 60 ft., passive Perception 13', 'Languages —',
    'Challenge 3 (700 XP)', 'Proficiency Bonus +2',
    'Keen Sight and Smell. The owlbear has advantage on Wisdom (Perception) checks that rely on sight or smell.',
    'Actions',
    'Multiattack. The owlbear makes two attacks: one with its beak and one with its claws.',
    'Beak. Melee Weapon Attack: +7 to hit, reach 5 ft., one target. Hit: 10 (1d10 + 5) piercing damage.',
    'Claws. Melee Weapon Attack: +7 to hit, reach 5 ft., one target. Hit: 14 (2d8 + 5) slashing damage.',
  ];
  // Every field the creature page writes, each with a text of its own.
  const FULL = {
    type: 'creature',
    data: { name: 'Ash Wyrmling', size: 'Medium', creatureType: 'dragon', alignment: 'chaotic evil', cr: '2', xp: 450, pb: 2,
      ac: 17, acType: 'natural armor', hp: 38, hpFormula: '7d8 + 7', speed: '30 ft., fly 60 ft.',
      str: 15, dex: 12, con: 13, int: 10, wis: 11, cha: 13,
      saves: 'Dex +3, Con +3', skills: 'Perception +4, Stealth +3', vulnerabilities: 'cold', resistances: 'necrotic',
      immunities: 'fire', conditionImmunities: 'frightened', senses: 'blindsight 10 ft., darkvision 60 ft., passive Perception 14',
      languages: 'Draconic', languageNote: 'understands Common',
      traits: [{ name: 'Ember Hide', desc: 'Sparks fly from the wyrmling when it is hit.' }],
      actions: [{ name: 'Bite', desc: 'Melee Weapon Attack: +4 to hit, reach 5 ft. Hit: 7 (1d10 + 2) piercing damage.' }],
      bonusActions: [{ name: 'Smoke Puff', desc: 'The wyrmling takes the Hide action.' }],
      reactions: [{ name: 'Cinder Flick', desc: 'When hit, the attacker takes 2 fire damage.' }],
      legendaryCount: 2, legendaryActions: [{ name: 'Tail Sweep', desc: 'One creature within 5 ft. falls prone.' }],
      description: 'A wyrm hatched in a dying volcano.', encounter: 'Ash drifts down like snow as a small shape uncoils.',
      loot: 'A cinder pearl worth 50 gp', imageUrl: `data:image/png;base64,${PNG_B64}` },
    markdown: '# Ash Wyrmling\n',
  };

  let k, owlPath, fullPath;
  before(async () => {
    k = await Karvelt.start({ userFiles: { 'settings.json': JSON.stringify({ last_seen_version: '1.0.56', lang: 'en' }) } });
    owlPath = (await k.call('save_entity', OWLBEAR)).path;
    fullPath = (await k.call('save_entity', FULL)).path;
    await k.call('open_viewer');
  });
  after(async () => { await k?.stop(); });

  const linesOf = (page) => page.$eval('.sb-statblock', (sb) => {
    const norm = (s) => s.replace(/\s+/g, ' ').trim();
    const out = [];
    for (const node of sb.querySelectorAll('.sb-name, .sb-meta, .sb-prop, .sb-abilities, .sb-entry, .sb-h')) {
      if (node.matches('.sb-abilities')) {
        out.push(norm([...node.querySelectorAll('th')].map((x) => x.textContent).join(' ')));
        out.push(norm([...node.querySelectorAll('td')].map((x) => x.textContent).join(' ')));
      } else if (node.matches('.sb-cr')) {
        out.push(norm(node.querySelector('.sb-cr-main').textContent), norm(node.querySelector('.sb-pb').textContent));
      } else {
        out.push(norm(node.textContent));
      }
    }
    return out;
  });

  test('reads line for line like the published owlbear, in the creature page\'s parchment form', async () => {
    const page = await openPage(k, 'viewer-1');
    try {
      await page.click(`.klib-card[data-path="${owlPath}"]`);
      await page.waitForSelector('.sb-statblock');
      assert.deepEqual(await linesOf(page), OWLBEAR_LINES);
      const look = await page.$eval('.sb-statblock', (sb) => ({
        bg: getComputedStyle(sb).backgroundColor, columns: getComputedStyle(sb).columnCount,
        name: getComputedStyle(sb.querySelector('.sb-name')).fontVariantCaps,
        action: getComputedStyle(sb.querySelector('.sb-entry em')).fontStyle,
        rule: getComputedStyle(sb.querySelector('.sb-rule')).backgroundImage,
      }));
      assert.equal(look.bg, 'rgb(253, 241, 220)', 'parchment');
      assert.equal(look.columns, '2');
      assert.equal(look.name, 'small-caps');
      assert.equal(look.action, 'italic');
      assert.match(look.rule, /146, 38, 16/, 'red rules');
      // The creature page's own preview is the same block.
      const main = await openPage(k, 'main');
      try {
        await main.evaluate((r) => window.karvelt.openCreator('creature', r), OWLBEAR);
        await main.waitForSelector('.kc-preview .sb-statblock');
        assert.deepEqual(await linesOf(main), OWLBEAR_LINES);
      } finally {
        await closePage(main);
      }
    } finally {
      await closePage(page);
    }
  });

  test('holds every field the creature page writes', async () => {
    const page = await openPage(k, 'viewer-1');
    try {
      await page.click(`.klib-card[data-path="${fullPath}"]`);
      await page.waitForSelector('.sb-statblock');
      const text = (await page.innerText('.sb-view')).replace(/\s+/g, ' ');
      const d = FULL.data;
      const expected = [
        ['name', d.name], ['size, type, alignment', 'Medium dragon, chaotic evil'], ['ac', 'Armor Class 17 (natural armor)'],
        ['hp', 'Hit Points 38 (7d8 + 7)'], ['speed', `Speed ${d.speed}`], ['str', '15 (+2)'], ['con', '13 (+1)'],
        ['saves', `Saving Throws ${d.saves}`], ['skills', `Skills ${d.skills}`],
        ['vulnerabilities', `Damage Vulnerabilities ${d.vulnerabilities}`], ['resistances', `Damage Resistances ${d.resistances}`],
        ['immunities', `Damage Immunities ${d.immunities}`], ['conditionImmunities', `Condition Immunities ${d.conditionImmunities}`],
        ['senses', `Senses ${d.senses}`], ['languages', 'Languages Draconic (understands Common)'],
        ['cr and xp', 'Challenge 2 (450 XP)'], ['pb', 'Proficiency Bonus +2'],
        ['traits', 'Ember Hide. Sparks fly'], ['actions', 'Actions Bite. Melee'], ['bonusActions', 'Bonus Actions Smoke Puff.'],
        ['reactions', 'Reactions Cinder Flick.'], ['legendaryActions', 'Tail Sweep. One creature'],
        ['legendary introduction', 'Ash Wyrmling can take 2 legendary actions'],
        ['description', d.description], ['encounter (read aloud)', d.encounter], ['loot', d.loot],
      ];
      for (const [field, want] of expected) assert.ok(text.includes(want), `${field}: "${want}" in\n${text}`);
      await until(() => page.$eval('.sb-image', (img) => img.naturalWidth > 0 && !img.hidden), { what: 'the picture' });
      // The statblock's path stays out of the document (and so out of a screenshot).
      assert.ok(!(await page.textContent('.kview-doc')).includes(k.library));
      await screenshot(page, 'table-statblock-en');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });
});
