// The game master's tools in Chromium over the headless host: the dice widget, the
// encounter builder, the DM screen in the viewer (its tracker survives a reload),
// the app tour and the design settings.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { Karvelt } from './lib/karvelt.js';
import { openPage, closePage, closeBrowser, screenshot } from './lib/browser.js';

let k;
before(async () => {
  k = await Karvelt.start();
  await k.call('set_setting', 'last_seen_version', await k.call('get_version'));
  await k.call('save_entity', {
    type: 'creature',
    data: { name: 'Aschedrache', cr: '10', hp: 150, ac: 18, dex: 14, legendaryCount: 3,
      legendaryActions: [{ name: 'Schwanzhieb', desc: 'Ein Angriff.' }],
      actions: [{ name: 'Aschenodem (Aufladung 5–6)', desc: 'Kegel.' }] },
    markdown: '# Aschedrache\n',
  });
  await k.call('save_entity', { type: 'character', data: { name: 'Lyra', level: 5, maxHp: 38, currentHp: 30, ac: 15, dex: 18 }, markdown: '# Lyra\n' });
});
after(async () => {
  await closeBrowser();
  await k?.stop();
});

describe('dice widget', () => {
  test('rolls dice and notation, keeps a history, explains errors', async () => {
    const page = await openPage(k, 'main');
    try {
      await page.click('#dice-slot .kd-toggle');
      await page.waitForSelector('.kd-tray:not([hidden])');
      await page.click('.kd-die[data-sides="20"]');
      const first = Number(await page.locator('.kd-result .kd-total').innerText());
      assert.ok(first >= 1 && first <= 20);
      await page.fill('.kd-input', '4d6kh3+2');
      await page.press('.kd-input', 'Enter');
      const detail = await page.locator('.kd-result .kd-detail').innerText();
      assert.match(detail, /^4d6kh3 \[(\(?\d\)?, ){3}\(?\d\)?\] \+ 2$/);
      assert.equal((detail.match(/\(\d\)/g) || []).length, 1, 'one die dropped');
      const total = Number(await page.locator('.kd-result .kd-total').innerText());
      assert.ok(total >= 5 && total <= 20);
      await page.click('.kd-mode[data-mode="adv"]');
      await page.fill('.kd-input', '+3');
      await page.press('.kd-input', 'Enter');
      assert.match(await page.locator('.kd-result .kd-detail').innerText(), /^2d20kh1 \[.*\] \+ 3$/);
      assert.equal(await page.locator('.kd-history li').count(), 3);
      await page.fill('.kd-input', '3d6kh5');
      await page.press('.kd-input', 'Enter');
      await page.waitForSelector('.kd-result.kd-error');
      assert.equal(await page.locator('.kd-history li').count(), 3, 'a failed roll is not in the history');
      await screenshot(page, 'tool-dice');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.kd-tray').isHidden(), true);
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });
});

describe('encounter builder', () => {
  test('rates a party against typed-in and library monsters in both rule sets', async () => {
    const page = await openPage(k, 'main');
    try {
      await page.click('#topbar [data-panel="encounter"]');
      await page.waitForSelector('.kenc');
      // the default party is four 3rd-level characters; one bugbear and three hobgoblins
      await page.click('.kenc [data-action="add-monster"]');
      await page.locator('.kenc-monsters .kenc-row').last().locator('select').selectOption('1');
      await page.click('.kenc [data-action="add-monster"]');
      const hob = page.locator('.kenc-monsters .kenc-row').last();
      await hob.locator('select').selectOption('1/2');
      await hob.locator('input[type="number"]').fill('3');
      await page.waitForFunction(() => document.querySelector('.kenc-verdict')?.dataset.difficulty === 'hard');
      assert.equal(await page.locator('.kenc-adjusted').innerText(), '1.000');
      await page.click('.kenc [data-action="monster-library"]');
      await page.locator('.kc-pick', { hasText: 'Aschedrache' }).click();
      await page.waitForFunction(() => document.querySelector('.kenc-verdict')?.dataset.difficulty === 'deadly');
      await screenshot(page, 'tool-encounter-2014');
      await page.click('.kenc-mode[data-mode="2024"]');
      // 4 × level 3: budget 600 / 900 / 1600; monsters 200 + 300 + 5900
      await page.waitForFunction(() => document.querySelector('.kenc-verdict')?.dataset.difficulty === 'beyond');
      await screenshot(page, 'tool-encounter-2024');
      await page.click('.kenc [data-action="party-library"]');
      // the one stored character (level 5) replaces the default party of four 3rd-level characters
      await page.waitForFunction(() => document.querySelectorAll('.kenc-party .kenc-row input')[1]?.value === '5');
      assert.equal(await page.locator('.kenc-party .kenc-row').count(), 1);
      assert.equal(await page.locator('.kenc-party .kenc-row input').first().inputValue(), '1');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });
});

describe('DM screen', () => {
  test('initiative tracker with library combatants survives a reload; conditions and tables are there', async () => {
    await k.call('open_viewer');
    const page = await openPage(k, 'viewer-1', { viewport: { width: 1280, height: 720 } });
    try {
      await page.click('#side-tabs [data-side="dm_screen"]');
      await page.waitForSelector('.kdm');
      await page.evaluate(() => localStorage.removeItem('karvelt.dm.tracker'));
      await page.fill('.kdm-manual .kdm-in-name', 'Goblin');
      await page.fill('.kdm-manual input[type="number"] >> nth=0', '12');
      await page.fill('.kdm-manual input[type="number"] >> nth=1', '7');
      await page.press('.kdm-manual .kdm-in-name', 'Enter');
      await page.click('.kdm [data-action="add-creature"]');
      await page.locator('.kc-pick', { hasText: 'Aschedrache' }).click();
      await page.click('.kdm [data-action="add-character"]');
      await page.locator('.kc-pick', { hasText: 'Lyra' }).click();
      await page.waitForFunction(() => document.querySelectorAll('.kdm-row').length === 3);
      const drake = page.locator('.kdm-row', { has: page.locator('input[value="Aschedrache"]') });
      assert.match(await drake.locator('.kdm-rem').innerText(), /Legendäre Aktionen \(3\)[\s\S]*Aschenodem \(Aufladung 5–6\)/);
      await page.click('.kdm [data-action="roll-all"]');
      await page.click('.kdm [data-action="next"]');
      await page.click('.kdm [data-action="next"]');
      const actingBefore = await page.locator('.kdm-active input.kdm-name').inputValue();
      // 9 damage to the goblin through its HP field
      const gob = page.locator('.kdm-row', { has: page.locator('input[value="Goblin"]') });
      await gob.locator('.kdm-hp input:not(.kdm-temp)').fill('9');
      await gob.locator('.kdm-hp button[title="Schaden"]').click();
      await gob.locator('.kdm-cond-add').selectOption('prone');
      await screenshot(page, 'tool-dm-screen');
      await page.reload();
      await page.waitForSelector('html[data-karvelt-ready]', { state: 'attached' });
      await page.click('#side-tabs [data-side="dm_screen"]');
      await page.waitForSelector('.kdm-row');
      assert.equal(await page.locator('.kdm-row').count(), 3);
      assert.equal(await page.locator('.kdm-round').innerText(), 'Runde 1');
      assert.equal(await page.locator('.kdm-active input.kdm-name').inputValue(), actingBefore);
      const gob2 = page.locator('.kdm-row', { has: page.locator('input[value="Goblin"]') });
      assert.match(await gob2.locator('.kdm-hpval').innerText(), /^0/);
      assert.match(await gob2.locator('.kdm-conds').innerText(), /Liegend/);
      await page.click('.kdm-tab[data-tab="conditions"]');
      assert.equal(await page.locator('.kdm-condcard').count(), 15);
      await page.click('.kdm-tab[data-tab="tables"]');
      assert.equal(await page.locator('.kdm-table').count(), 4);
      await screenshot(page, 'tool-dm-tables');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });
});

describe('settings', () => {
  test('the app tour steps over the main areas', async () => {
    const page = await openPage(k, 'main');
    try {
      await page.click('#settings-button');
      await page.waitForSelector('.ktools');
      await screenshot(page, 'tool-settings-tools');
      assert.equal(await page.locator('.ktools-forge .ktools-wip, .ktools-forge > *').count() > 0, true);
      await page.click('.ktools [data-action="start-tour"]');
      await page.waitForSelector('.ktour');
      assert.equal(await page.locator('.modal-settings').count(), 0, 'the settings dialog makes way');
      const steps = [];
      for (;;) {
        steps.push(await page.locator('.ktour').getAttribute('data-step'));
        if (steps.length === 3) { await page.waitForTimeout(350); await screenshot(page, 'tool-tour'); }
        const label = await page.locator('.ktour [data-action="next"]').innerText();
        if (label === 'Fertig') break;
        await page.click('.ktour [data-action="next"]');
      }
      assert.deepEqual(steps, ['welcome', 'creators', 'workspace', 'topbar', 'load', 'viewer', 'encounter', 'aidm', 'badge', 'dice', 'settings']);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.ktour').count(), 0);
    } finally {
      await closePage(page);
    }
  });

  test('design: theme and interface scale are stored and applied on the next start', async () => {
    const page = await openPage(k, 'main');
    try {
      await page.click('#settings-button');
      await page.click('.settings-tab[data-section="design"]');
      await page.waitForSelector('.kds');
      await page.click('label.kds-theme-light');
      await page.locator('.kds-scale').fill('3');        // 1.1
      await page.locator('.kds-scale').dispatchEvent('change');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.uiTheme), 'light');
      await screenshot(page, 'tool-settings-design');
      await page.waitForFunction(async () => true);
      for (let i = 0; i < 50 && (await k.call('get_setting', 'ui_scale')) !== 1.1; i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal(await k.call('get_setting', 'ui_theme'), 'light');
      assert.equal(await k.call('get_setting', 'ui_scale'), 1.1);
    } finally {
      await closePage(page);
    }
    const fresh = await openPage(k, 'main');
    try {
      await fresh.waitForFunction(() => document.documentElement.dataset.uiTheme === 'light');
      assert.equal(await fresh.evaluate(() => document.documentElement.style.zoom), '1.1');
    } finally {
      await closePage(fresh);
    }
    await k.call('set_setting', 'ui_theme', 'dark');
    await k.call('set_setting', 'ui_scale', 1);
  });
});
