// The seven creator pages in Chromium over the headless host: each fills its form,
// saves, and the JSON record and Markdown in the library hold what the form held;
// reopening fills the form back; unsaved changes are not lost without a question.
// Screenshots of every page land in the screenshot folder (lib/browser.js).
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt, ROOT } from './lib/karvelt.js';
import { openPage, closePage, closeBrowser, screenshot } from './lib/browser.js';

let k;
before(async () => {
  k = await Karvelt.start();
  // the changelog opens once per new version; it would cover the page
  await k.call('set_setting', 'last_seen_version', await k.call('get_version'));
});
after(async () => {
  await closeBrowser();
  await k?.stop();
});

async function openCreator(page, type) {
  await page.click(`#module-list [data-module="${type}"]`);
  await page.waitForSelector(`[data-creator="${type}"] .kc-form`);
}

const field = (page, type, name) => page.locator(`[data-creator="${type}"] [name="${name}"]`);

// Fills {name: value} into the form: text, number, select, date and checkbox inputs,
// plus entries (lists of {name, desc} or {name, content}), chips (lists of values) and
// proficiency grids ({label: level}).
async function fill(page, type, values) {
  const root = page.locator(`[data-creator="${type}"]`);
  for (const [key, value] of Object.entries(values)) {
    const box = root.locator(`.kc-field[data-key="${key}"]`);
    if (Array.isArray(value) && typeof value[0] === 'object') {
      for (const row of value) {
        await box.locator('.kc-add').click();
        await box.locator('.kc-row-name').last().fill(row.name);
        await box.locator('.kc-row-text').last().fill(row.desc ?? row.content);
      }
    } else if (Array.isArray(value)) {
      for (const v of value) await box.locator(`input[value="${v}"]`).check();
    } else if (value && typeof value === 'object') {
      for (const [label, level] of Object.entries(value)) {
        await box.locator('.kc-prof-item', { hasText: label }).locator('select').selectOption(String(level));
      }
    } else {
      const input = field(page, type, key);
      const tag = await input.evaluate((n) => `${n.tagName}:${n.type}`);
      if (tag.startsWith('SELECT')) await input.selectOption(String(value));
      else if (tag === 'INPUT:checkbox') await input.setChecked(Boolean(value));
      else await input.fill(String(value));
    }
  }
}

async function saveAndWait(page, type, file) {
  await page.click(`[data-creator="${type}"] [data-action="save"]`);
  await page.waitForSelector(`.toast-success:has-text("${file}")`, { timeout: 10000 });
}

const readJson = (p) => JSON.parse(fs.readFileSync(p, 'utf8'));

const CASES = [
  {
    type: 'creature', folder: 'creatures', name: 'Moorschrecken',
    fill: {
      name: 'Moorschrecken', size: 'Mittelgroß', creatureType: 'Monstrosität', alignment: 'Neutral Böse', cr: '3',
      ac: 14, acType: 'natürliche Rüstung', hp: 45, hpFormula: '6d8+18', speed: '9 m, Schwimmen 9 m',
      str: 16, dex: 12, con: 16, int: 5, wis: 12, cha: 6,
      saves: 'STÄ +5, KON +5', skills: 'Wahrnehmung +3', resistances: 'Gift', conditionImmunities: 'vergiftet',
      senses: 'Dunkelsicht 18 m, passive Wahrnehmung 13', languages: 'Gemeinsprache', languageNote: 'versteht, spricht aber nicht',
      traits: [{ name: 'Sumpftarnung', desc: 'Vorteil auf Heimlichkeit im Moor.' }],
      actions: [{ name: 'Biss', desc: 'Nahkampfangriff: +5, Reichweite 1,5 m. Treffer: 10 (2d6+3) Stichschaden.' }],
      bonusActions: [{ name: 'Abtauchen', desc: 'Taucht unter.' }],
      reactions: [{ name: 'Zurückweichen', desc: 'Bewegt sich 3 m weg.' }],
      legendaryCount: 2,
      legendaryActions: [{ name: 'Schlammwurf', desc: 'Eine Kreatur in 9 m ist festgesetzt.' }],
      description: 'Ein aufgedunsener Leib aus Torf.', encounter: 'Blasen steigen aus dem Moor.', loot: '50 GM, Klaue',
      imageUrl: 'https://example.invalid/moor.png',
    },
    data: {
      name: 'Moorschrecken', cr: '3', xp: 700, pb: 2, ac: 14, hp: 45, hpFormula: '6d8+18', str: 16, cha: 6,
      traits: [{ name: 'Sumpftarnung', desc: 'Vorteil auf Heimlichkeit im Moor.' }],
      reactions: [{ name: 'Zurückweichen', desc: 'Bewegt sich 3 m weg.' }], legendaryCount: 2,
      languageNote: 'versteht, spricht aber nicht', imageUrl: 'https://example.invalid/moor.png',
    },
    md: ['# Moorschrecken', '*Mittelgroß Monstrosität, Neutral Böse*', '14 (natürliche Rüstung)', '45 (6d8+18)',
      '16 (+3)', '3 (700 EP)', '***Sumpftarnung.***', '## Aktionen', '## Bonusaktionen', '## Reaktionen', '## Legendäre Aktionen',
      'Gemeinsprache (versteht, spricht aber nicht)', '> Blasen steigen aus dem Moor.', '![Moorschrecken](https://example.invalid/moor.png)'],
  },
  {
    type: 'character', folder: 'characters', name: 'Lyra Sturmwind',
    fill: {
      name: 'Lyra Sturmwind', playerName: 'Anna', race: 'Elf', class: 'Waldläufer', subclass: 'Jäger', level: 5,
      background: 'Einsiedler', alignment: 'Chaotisch Gut', maxHp: 38, currentHp: 21, hitDice: '5d10', ac: 15, speed: '10,5 m',
      str: 12, dex: 18, con: 14, int: 10, wis: 14, cha: 15,
      savingThrows: { 'STÄ': 1, 'GES': 1 }, skills: { 'Wahrnehmung': 2, 'Heimlichkeit': 1 },
      equipment: 'Langbogen\nKurzschwert', money: '12 GM', features: [{ name: 'Bevorzugter Feind', desc: 'Untote.' }],
      spellcastingAbility: 'wis', spells: 'Jägermal', appearance: 'Silbernes Haar.', personalityTraits: 'Schweigsam.',
      dmSecrets: 'Ist die verschollene Erbin.', dmHooks: 'Der Orden sucht sie.', playInspiration: true, playTempHp: 4,
    },
    data: {
      name: 'Lyra Sturmwind', class: 'Waldläufer', race: 'Elf', level: 5, background: 'Einsiedler', str: 12, cha: 15,
      maxHp: 38, currentHp: 21, appearance: 'Silbernes Haar.', personalityTraits: 'Schweigsam.',
      savingThrows: { str: 1, dex: 1 }, skills: { stealth: 1, perception: 2 }, dmSecrets: 'Ist die verschollene Erbin.',
    },
    playData: { inspiration: true, tempHp: 4, exhaustion: 0 },
    md: ['# Lyra Sturmwind', 'Elf · Waldläufer (Jäger) · Stufe 5', 'Wahrnehmung +8 ★', 'Heimlichkeit +7', '- Langbogen', 'Zauber-SG:** 13'],
    mdAbsent: ['verschollene Erbin'],
    dm: ['# Lyra Sturmwind — DM-Notizen', 'Ist die verschollene Erbin.', '- Der Orden sucht sie.'],
  },
  {
    type: 'npc', folder: 'npcs', name: 'Mira Kessler',
    fill: {
      name: 'Mira Kessler', race: 'Mensch', occupation: 'Wirtin', alignment: 'Neutral Gut', location: 'Eichenfurt',
      appearance: 'Rote Locken.', personality: 'Herzlich, aber misstrauisch gegenüber Fremden.', bio: 'Führt den Grünen Krug.',
      secrets: 'Schmuggelt für die Diebesgilde.', plotHooks: 'Vermisst ihren Bruder\nSchuldet dem Baron Geld', ac: 11, hp: 9,
      attachments: [{ name: 'Brief an den Baron', content: '# Brief\n\nIch zahle bald.' }],
    },
    data: { name: 'Mira Kessler', race: 'Mensch', occupation: 'Wirtin', alignment: 'Neutral Gut', personality: 'Herzlich, aber misstrauisch gegenüber Fremden.',
      bio: 'Führt den Grünen Krug.', secrets: 'Schmuggelt für die Diebesgilde.' },
    extraFiles: [{ name: 'Brief an den Baron.md', content: '# Brief\n\nIch zahle bald.' }],
    documents: ['Brief an den Baron'],
    md: ['# Mira Kessler', '*Mensch, Wirtin*', '## Geheimnisse', '- Vermisst ihren Bruder'],
  },
  {
    type: 'story', folder: 'stories', name: 'Die Krypta des Grauen Königs',
    fill: {
      name: 'Die Krypta des Grauen Königs', kind: 'dungeon', campaign: 'Aschenlande', world: 'Veyra', levelRange: '3–5',
      theme: 'düster', plot: 'Der Graue König erwacht.', history: 'Vor 300 Jahren begraben.', antagonist: 'Der Graue König',
      antagonistDetails: 'Will sein Reich zurück.',
      floors: [{ name: 'Ebene 1: Vorhalle', desc: 'Skelette und eine Falle.' }, { name: 'Ebene 2: Grabkammer', desc: 'Der König.' }],
      attachments: [{ name: 'Karte.txt', content: 'Eine Karte der Krypta.' }],
    },
    data: { name: 'Die Krypta des Grauen Königs', kind: 'dungeon', plot: 'Der Graue König erwacht.', history: 'Vor 300 Jahren begraben.',
      antagonist: 'Der Graue König', theme: 'düster',
      floors: [{ name: 'Ebene 1: Vorhalle', desc: 'Skelette und eine Falle.' }, { name: 'Ebene 2: Grabkammer', desc: 'Der König.' }] },
    extraFiles: [{ name: 'Karte.txt', content: 'Eine Karte der Krypta.' }],
    documents: ['Karte'],
    md: ['# Die Krypta des Grauen Königs', '*Dungeon*', '### Ebene 1: Vorhalle', '**Der Graue König**'],
  },
  {
    type: 'item', folder: 'items', name: 'Frostbiss',
    fill: {
      name: 'Frostbiss', itemType: 'weapon', baseItem: 'Langschwert', rarity: 'rare', magicBonus: '+1', attunement: true,
      damage: '1d8', damageType: 'Hieb', versatileDamage: '1d10', properties: ['versatile', 'magical'],
      weight: '1,5 kg', cost: '2000 GM', charges: 3, description: 'Klirrt in der Kälte.',
    },
    data: { name: 'Frostbiss', itemType: 'weapon', rarity: 'rare', attunement: true, damage: '1d8', properties: ['versatile', 'magical'], charges: 3, description: 'Klirrt in der Kälte.' },
    md: ['# Frostbiss +1', '*Waffe (Langschwert), selten (erfordert Einstimmung)*', '1d8 Hieb (Vielseitig 1d10)', 'Klirrt in der Kälte.'],
  },
  {
    type: 'spell', folder: 'spells', name: 'Funkenregen',
    fill: {
      name: 'Funkenregen', level: 3, school: 'evocation', castingTime: '1 Aktion', range: '36 m', componentM: true,
      material: 'eine Prise Schwefel', duration: '1 Minute', concentration: true, classes: ['sorcerer', 'wizard'],
      attackSave: 'Geschicklichkeits-Rettungswurf', damage: '6d6 Feuer', description: 'Funken regnen herab.', higherLevels: '+1d6 je Grad über 3.',
    },
    data: { name: 'Funkenregen', level: 3, school: 'evocation', componentV: true, componentM: true, concentration: true, ritual: false,
      classes: ['sorcerer', 'wizard'], higherLevels: '+1d6 je Grad über 3.' },
    md: ['# Funkenregen', '*Hervorrufung, 3. Grad*', 'V, G, M (eine Prise Schwefel)', 'Konzentration, bis zu 1 Minute', '***Auf höheren Graden.***'],
  },
  {
    type: 'log', folder: 'others', name: 'Sitzung 12',
    fill: {
      name: 'Sitzung 12', date: '2024-05-04', sessionNumber: 12, campaign: 'Aschenlande', participants: 'Anna, Ben',
      description: 'Die Gruppe erreicht Eichenfurt.', events: [{ name: 'Überfall', desc: 'Banditen auf der Straße.' }],
      npcs: 'Mira Kessler', loot: '120 GM', xp: 900, openThreads: 'Wer schickte die Banditen?',
    },
    data: { name: 'Sitzung 12', date: '2024-05-04', sessionNumber: 12, description: 'Die Gruppe erreicht Eichenfurt.',
      events: [{ name: 'Überfall', desc: 'Banditen auf der Straße.' }], xp: 900 },
    md: ['# Sitzung 12', '*Sitzung 12 · 04.05.2024*', '**Teilnehmer:** Anna, Ben', '***Überfall.***', '- Wer schickte die Banditen?'],
  },
];

function subset(actual, expected, where) {
  for (const [key, value] of Object.entries(expected)) assert.deepEqual(actual[key], value, `${where}.${key}`);
}

describe('creator pages', () => {
  for (const c of CASES) {
    test(`${c.type}: save writes what the form holds, reopening fills it back`, async () => {
      const page = await openPage(k, 'main');
      try {
        await openCreator(page, c.type);
        await fill(page, c.type, c.fill);
        await page.waitForTimeout(100);
        await screenshot(page, `creator-${c.type}`);
        await saveAndWait(page, c.type, `${c.name}.md`);

        const dir = path.join(k.library, c.folder);
        const rec = readJson(path.join(dir, `${c.name}.json`));
        assert.deepEqual(Object.keys(rec), ['type', 'data', 'markdown', ...(c.type === 'character' ? ['dmMarkdown'] : []),
          ...(['npc', 'story', 'log'].includes(c.type) ? ['extraFiles'] : [])]);
        assert.equal(rec.type, c.type);
        assert.equal(Object.keys(rec.data)[0], 'name');
        subset(rec.data, c.data, `${c.type}.data`);
        if (c.playData) subset(rec.data.playData, c.playData, 'playData');
        if (c.extraFiles) assert.deepEqual(rec.extraFiles, c.extraFiles);
        const md = fs.readFileSync(path.join(dir, `${c.name}.md`), 'utf8');
        assert.equal(md, rec.markdown);
        for (const s of c.md) assert.ok(md.includes(s), `${c.type} markdown lacks ${JSON.stringify(s)}:\n${md}`);
        for (const s of c.mdAbsent || []) assert.ok(!md.includes(s), `${c.type} markdown shows ${s}`);
        if (c.dm) {
          const dm = fs.readFileSync(path.join(dir, `${c.name}_DM.md`), 'utf8');
          for (const s of c.dm) assert.ok(dm.includes(s), `DM document lacks ${s}:\n${dm}`);
        }
        for (const d of c.documents || []) assert.ok(fs.existsSync(path.join(k.library, 'documents', `${d}.md`)), `document ${d}`);
        assert.equal(await page.locator(`[data-creator="${c.type}"].kc-dirty`).count(), 0, 'clean after saving');

        // a fresh page reopens the entry through the module's own "Öffnen"
        const page2 = await openPage(k, 'main');
        try {
          await openCreator(page2, c.type);
          await page2.click(`[data-creator="${c.type}"] [data-action="open"]`);
          await page2.locator('.kc-pick', { hasText: c.name }).first().click();
          await page2.waitForSelector(`.toast-success:has-text("${c.name}.json")`);
          for (const [key, value] of Object.entries(c.fill)) {
            if (typeof value === 'object') continue;
            const input = field(page2, c.type, key);
            const tag = await input.evaluate((n) => `${n.tagName}:${n.type}`);
            if (tag === 'INPUT:checkbox') assert.equal(await input.isChecked(), Boolean(value), `${c.type}.${key}`);
            else assert.equal(await input.inputValue(), String(value), `${c.type}.${key}`);
          }
          for (const [key, value] of Object.entries(c.fill)) {
            if (!Array.isArray(value) || typeof value[0] !== 'object') continue;
            const names = await page2.locator(`[data-creator="${c.type}"] .kc-field[data-key="${key}"] .kc-row-name`).evaluateAll((ns) => ns.map((n) => n.value));
            assert.deepEqual(names, value.map((r) => r.name), `${c.type}.${key}`);
          }
          assert.equal(await page2.locator(`[data-creator="${c.type}"].kc-dirty`).count(), 0, 'clean after loading');
          // saving the reopened entry unchanged writes the same record
          await saveAndWait(page2, c.type, `${c.name}.md`);
          const again = readJson(path.join(dir, `${c.name}.json`));
          assert.deepEqual(again, rec);
          assert.deepEqual(page2.karveltErrors, []);
        } finally {
          await closePage(page2);
        }
        assert.deepEqual(page.karveltErrors, []);
      } finally {
        await closePage(page);
      }
    });
  }

  test('the creature preview is a two-column statblock', async () => {
    const page = await openPage(k, 'main');
    try {
      await openCreator(page, 'creature');
      await fill(page, 'creature', CASES[0].fill);
      await page.waitForTimeout(100);
      // "Mit KI generieren" shows only when the generator module is there
      const hasAi = fs.existsSync(path.join(ROOT, 'web_creator/js/creators/creature_ai.js'));
      await page.waitForTimeout(200);
      assert.equal(await page.locator('[data-creator="creature"] [data-action="ai"]').isVisible(), hasAi);
      const sb = page.locator('.sb-statblock');
      assert.equal(await sb.evaluate((n) => getComputedStyle(n).columnCount), '2');
      assert.match(await sb.innerText(), /Herausforderung\s+3 \(700 EP\)/);
      await page.locator('.kc-preview').screenshot({ path: path.join(path.dirname(await screenshot(page, 'creator-creature-full')), 'creator-creature-preview.png') });
    } finally {
      await closePage(page);
    }
  });

  test('unsaved changes: the frame asks before switching, the page before "Neu", the browser before leaving', async () => {
    const page = await openPage(k, 'main');
    try {
      await openCreator(page, 'npc');
      assert.equal(await page.evaluate(() => document.querySelector('.kc-dirty')), null);
      await field(page, 'npc', 'name').click();
      await field(page, 'npc', 'name').fill('Ungesichert');
      await page.waitForSelector('[data-creator="npc"].kc-dirty');

      // switching modules: keep editing leaves the text in place
      await page.click('#module-list [data-module="item"]');
      await page.click('#dirty-keep');
      assert.equal(await field(page, 'npc', 'name').inputValue(), 'Ungesichert');

      // "Neu" asks as well; keeping the work keeps it, discarding empties the form
      await page.click('[data-creator="npc"] [data-action="new"]');
      await page.click('#dirty-keep');
      assert.equal(await field(page, 'npc', 'name').inputValue(), 'Ungesichert');
      await page.click('[data-creator="npc"] [data-action="new"]');
      await page.click('#dirty-discard');
      assert.equal(await field(page, 'npc', 'name').inputValue(), '');
      assert.equal(await page.locator('[data-creator="npc"].kc-dirty').count(), 0);

      // leaving the page while dirty raises the browser's question
      await field(page, 'npc', 'name').fill('Wieder ungesichert');
      await page.waitForSelector('[data-creator="npc"].kc-dirty');
      const asked = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.type()); await d.accept(); }));
      await page.close({ runBeforeUnload: true });
      assert.equal(await asked, 'beforeunload');
    } finally {
      await page.context().close().catch(() => {});
    }
  });

  test('a language switch keeps the typed values; Ctrl+S saves', async () => {
    const page = await openPage(k, 'main');
    try {
      await openCreator(page, 'creature');
      await fill(page, 'creature', { name: 'Sprachwechsel', cr: '1/2', traits: [{ name: 'Zäh', desc: 'Hält viel aus.' }] });
      assert.equal(await page.locator('[data-creator="creature"] .kc-head h2').innerText(), 'Kreatur');
      await page.evaluate(async () => (await import('/web_creator/js/i18n.js')).setLang('en'));
      await page.waitForFunction(() => document.querySelector('[data-creator="creature"] .kc-head h2')?.textContent === 'Creature');
      assert.equal(await field(page, 'creature', 'name').inputValue(), 'Sprachwechsel');
      assert.equal(await field(page, 'creature', 'cr').inputValue(), '1/2');
      assert.equal(await page.locator('[data-creator="creature"] .kc-row-name').inputValue(), 'Zäh');
      assert.match(await page.locator('.sb-statblock').innerText(), /Challenge\s+1\/2 \(100 XP\)/);
      await page.waitForSelector('[data-creator="creature"].kc-dirty');
      await field(page, 'creature', 'name').press('Control+s');
      await page.waitForSelector('.toast-success:has-text("Sprachwechsel.md")');
      const rec = readJson(path.join(k.library, 'creatures', 'Sprachwechsel.json'));
      assert.equal(rec.data.xp, 100);
      assert.match(rec.markdown, /\*\*Challenge:\*\* 1\/2 \(100 XP\)/);
      await page.evaluate(async () => (await import('/web_creator/js/i18n.js')).setLang('de'));
    } finally {
      await closePage(page);
    }
  });

  test('saving without a name or on top of another entry asks first; a failed save says so', async () => {
    const page = await openPage(k, 'main', { bridge: 'post' });
    try {
      await openCreator(page, 'spell');
      await page.click('[data-creator="spell"] [data-action="save"]');
      await page.waitForSelector('.toast-error');
      assert.equal(await page.evaluate(() => document.activeElement?.name), 'name');

      // "Funkenregen" exists from the spell case above (or is written now)
      await k.call('save_entity', { type: 'spell', data: { name: 'Doppelt' }, markdown: '# alt\n' });
      await fill(page, 'spell', { name: 'Doppelt', description: 'neu' });
      await page.click('[data-creator="spell"] [data-action="save"]');
      await page.click('#kc-overwrite-no');
      assert.equal(fs.readFileSync(path.join(k.library, 'spells', 'Doppelt.md'), 'utf8'), '# alt\n');
      await page.click('[data-creator="spell"] [data-action="save"]');
      await page.click('#kc-overwrite-yes');
      await page.waitForSelector('.toast-success:has-text("Doppelt.md")');
      assert.match(fs.readFileSync(path.join(k.library, 'spells', 'Doppelt.md'), 'utf8'), /^# Doppelt/);

      // the back end answering null is a failure, not a success
      await page.route('**/bridge/main/save_entity', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
      await fill(page, 'spell', { description: 'noch neuer' });
      await page.click('[data-creator="spell"] [data-action="save"]');
      await page.waitForSelector('.toast-error');
      assert.equal(await page.locator('[data-creator="spell"].kc-dirty').count(), 1);
    } finally {
      await closePage(page);
    }
  });
});
