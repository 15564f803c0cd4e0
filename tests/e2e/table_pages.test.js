// The pages' defects a game master meets, in Chromium over the headless host: back-end
// failures in the page's own words (German page, English back-end text), the model
// badge with no key, whole skill names and labels, the sticky header, an item's
// sections, dice, a spell's duration, every interface scale, the viewer and the file
// dialogs in a browser, the feedback address, and names that would make dot-files.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt, until } from './lib/karvelt.js';
import { Fake } from './lib/fakes.js';
import { closeBrowser, closePage, openPage, screenshot, waitForFrame } from './lib/browser.js';
import { visibleTextProblems } from './lib/visible_text.js';

after(closeBrowser);

const SEEN = (extra = {}) => ({ 'settings.json': JSON.stringify({ last_seen_version: '1.0.56', ...extra }) });

async function noTextProblems(page, where) {
  assert.deepEqual(await visibleTextProblems(page), [], where);
}

describe('failures in the page\'s own words', { timeout: 120000 }, () => {
  let groq, service, k, offline;
  before(async () => {
    [groq, service] = await Promise.all([Fake.start('fake_groq'), Fake.start('fake_service')]);
    [k, offline] = await Promise.all([
      Karvelt.start({ userFiles: SEEN(), env: { GROQ_API_KEY: undefined, GROQ_BASE_URL: groq.url, KARVELT_SERVICE_URL: service.url } }),
      // Nothing listens at the addresses this one is given.
      Karvelt.start({ userFiles: SEEN(), env: { GROQ_API_KEY: undefined } }),
    ]);
  });
  after(async () => {
    await Promise.all([k?.stop(), offline?.stop()]);
    await Promise.all([groq?.stop(), service?.stop()]);
  });

  test('a failed key test: one German sentence per kind, the technical text behind "Details"', async () => {
    const cases = [
      { instance: () => offline, script: null, kind: 'offline', text: /^Keine Verbindung zum Dienst\./ },
      { instance: () => k, script: [{ error: 'invalid_api_key' }], kind: 'key', text: /^Der API-Key wurde abgelehnt\./ },
      { instance: () => k, script: [{ error: 'server' }], kind: 'server', text: /^Der Dienst hat mit einem Fehler geantwortet\./ },
    ];
    for (const c of cases) {
      await groq.reset();
      if (c.script) await groq.script(c.script);
      const page = await openPage(c.instance(), 'main');
      try {
        await page.click('#settings-button');
        await page.click('.settings-tab[data-section="ai"]');
        await page.fill('#ai-key-input', 'gsk_table_test_0123456789');
        await page.click('#ai-key-test');
        await page.waitForSelector('#ai-key-result .kfail');
        assert.equal(await page.getAttribute('#ai-key-result .kfail', 'data-kind'), c.kind, c.kind);
        assert.match(await page.textContent('#ai-key-result .kfail-text'), c.text, c.kind);
        assert.equal(await page.isVisible('#ai-key-result .kfail-details code'), false, 'details closed');
        assert.notEqual((await page.textContent('#ai-key-result .kfail-details code')).trim(), '');
        await noTextProblems(page, `key test, ${c.kind}`);
        await page.click('#ai-key-result summary');
        assert.equal(await page.isVisible('#ai-key-result .kfail-details code'), true, 'the details open on request');
        assert.deepEqual(page.karveltErrors, []);
      } finally {
        await closePage(page);
      }
    }
  });

  test('feedback that cannot be sent says why in German; a wrong address is refused before sending', async () => {
    const page = await openPage(offline, 'main');
    try {
      await page.click('[data-panel="feedback"]');
      await page.fill('#feedback-message', 'Der Tracker ist klasse.');
      await page.click('#feedback-send');
      await page.waitForSelector('#feedback-status .kfail[data-kind="offline"]');
      assert.match(await page.textContent('#feedback-status .kfail-text'), /^Das Feedback wurde nicht gesendet\. Keine Verbindung/);
      await noTextProblems(page, 'feedback offline');
    } finally {
      await closePage(page);
    }
    const good = await openPage(k, 'main');
    try {
      await service.script([{ method: 'POST', path: '/api/v1/feedback', status: 201, body: { ok: true } }]);
      await good.click('[data-panel="feedback"]');
      const sent = async () => (await service.requests()).filter((r) => r.path === '/api/v1/feedback').length;
      const cases = [
        ['gm@example', false], ['kein Name', false], ['gm@@example.com', false], ['', true], ['gm@example.com', true],
      ];
      for (const [address, accepted] of cases) {
        const before = await sent();
        await good.fill('#feedback-message', `Nachricht für ${address || 'niemand'}`);
        await good.fill('#feedback-email', address);
        await good.click('#feedback-send');
        if (accepted) {
          await good.waitForSelector('#feedback-status.form-status-success');
          assert.equal(await sent(), before + 1, address);
        } else {
          await good.waitForSelector('#feedback-email[aria-invalid="true"]');
          assert.match(await good.textContent('#feedback-status'), /gültige E-Mail-Adresse/);
          assert.equal(await sent(), before, `nothing sent for ${address}`);
        }
      }
      assert.deepEqual(good.karveltErrors, []);
    } finally {
      await closePage(good);
    }
  });

  test('with nothing that can answer the badge says so and leads to Settings → KI; the NPC chat says why', async () => {
    const page = await openPage(offline, 'main');
    try {
      await page.waitForSelector('#ai-model-badge[data-kind="none"]');
      assert.equal(await page.textContent('#ai-model-badge'), 'Keine KI');
      await page.click('#ai-model-badge');
      await page.waitForSelector('.settings-panel[data-section="ai"] #ai-key-status');
      await noTextProblems(page, 'badge without AI');
    } finally {
      await closePage(page);
    }
    await offline.call('save_entity', { type: 'npc', data: { name: 'Wirt' }, markdown: '# Wirt\n' });
    await offline.call('open_viewer');
    const viewer = await openPage(offline, 'viewer-1');
    try {
      await viewer.click('#side-tab-npc_chat');
      await viewer.waitForSelector('#npc-chat-input');
      await viewer.selectOption('#npc-chat .ai-field select', { label: 'Wirt' });
      await viewer.fill('#npc-chat-input', 'Ein Bier, bitte.');
      await viewer.click('#npc-chat-send');
      await viewer.waitForSelector('#npc-chat-log [data-code="NO_ENGINE"]');
      assert.match(await viewer.textContent('#npc-chat-log [data-code="NO_ENGINE"]'), /Einstellungen → KI/);
      await noTextProblems(viewer, 'NPC chat without AI');
    } finally {
      await closePage(viewer);
    }
  });
});

describe('front page and forms', () => {
  let k;
  before(async () => { k = await Karvelt.start({ userFiles: SEEN() }); });
  after(async () => { await k?.stop(); });

  const cutLabels = (page, selector) => page.$$eval(selector, (els) => els
    .filter((e) => e.offsetParent && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1))
    .map((e) => e.textContent));

  test('the character sheet shows whole skill names, in the language\'s alphabetical order', async () => {
    for (const lang of ['de', 'en']) {
      await k.call('set_setting', 'lang', lang);
      const page = await openPage(k, 'main');
      try {
        await page.evaluate(() => window.karvelt.openCreator('character'));
        const labels = '.kc-kind-profs[data-key="skills"] .kc-prof-item label';
        await page.waitForSelector(labels);
        await page.locator('.kc-kind-profs[data-key="skills"]').scrollIntoViewIfNeeded();
        assert.deepEqual(await cutLabels(page, labels), [], `${lang}: no skill name is cut`);
        const names = await page.$$eval(labels, (ls) => ls.map((l) => l.firstChild.textContent.trim()));
        assert.equal(names.length, 18);
        assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, lang)), `${lang}: alphabetical`);
        assert.equal(names[0], lang === 'de' ? 'Akrobatik' : 'Acrobatics');
        await screenshot(page, `table-skills-${lang}`);
        if (lang === 'de') await noTextProblems(page, 'character sheet');
        assert.deepEqual(page.karveltErrors, []);
      } finally {
        await closePage(page);
      }
    }
    await k.call('set_setting', 'lang', 'de');
  });

  test('creature and item labels are whole; the sticky header never covers a focused field; a weapon has no armour fields', async () => {
    const page = await openPage(k, 'main');
    try {
      for (const type of ['creature', 'item']) {
        await page.evaluate((tp) => window.karvelt.openCreator(tp), type);
        await page.waitForSelector(`.kc-page[data-creator="${type}"]`);
        assert.deepEqual(await cutLabels(page, '.kc-field > label'), [], `${type}: no label is cut`);
      }
      // item: a weapon shows no armour section; armour shows no weapon section
      assert.equal(await page.isVisible('.kc-it-armor'), false);
      assert.equal(await page.isVisible('.kc-it-weapon'), true);
      await page.selectOption('.kc-page select[name="itemType"]', 'armor');
      await page.waitForFunction(() => !document.querySelector('.kc-it-armor').hidden);
      assert.equal(await page.isVisible('.kc-it-weapon'), false);

      // The changed item asks before it goes.
      const opened = page.evaluate(() => window.karvelt.openCreator('creature'));
      await page.click('#dirty-discard');
      await opened;
      await page.waitForSelector('.kc-page[data-creator="creature"]');
      await page.evaluate(() => { const w = document.getElementById('workspace'); w.scrollTop = w.scrollHeight; });
      await page.focus('.kc-page input[name="name"]');
      const [head, field] = await Promise.all([page.locator('.kc-head').boundingBox(), page.locator('.kc-page input[name="name"]').boundingBox()]);
      assert.ok(field.y >= head.y + head.height - 1, `the name field (${field.y}) is below the header (${head.y + head.height})`);
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });

  test('dice: no "null" after a result, "adv" after a roll, a clear limit', async () => {
    const page = await openPage(k, 'main');
    try {
      await page.click('#dice-slot .kd-toggle');
      const roll = async (notation) => {
        await page.fill('.kd-input', notation);
        await page.press('.kd-input', 'Enter');
        return page.innerText('.kd-result');
      };
      for (let i = 0; i < 5; i++) {
        await page.click('.kd-die[data-sides="6"]');
        assert.doesNotMatch(await page.innerText('.kd-result'), /null|undefined/);
      }
      assert.match(await roll('1d20+5 adv'), /2d20kh1 \[\(?\d+\)?, \(?\d+\)?\] \+ 5/);
      assert.equal(await page.getAttribute('.kd-result', 'class'), (await page.getAttribute('.kd-result', 'class')).replace('kd-error', ''));
      assert.match(await roll('1000d1000'), /höchstens 100/);
      assert.match(await page.getAttribute('.kd-result', 'class'), /kd-error/);
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });

  test('a spell\'s duration names concentration once', async () => {
    const page = await openPage(k, 'main');
    try {
      await page.evaluate(() => window.karvelt.openCreator('spell'));
      await page.waitForSelector('.kc-page[data-creator="spell"]');
      await page.check('.kc-page input[name="concentration"]');
      await page.fill('.kc-page input[name="duration"]', 'Konzentration, bis zu 1 Minute');
      await page.waitForFunction(() => /Wirkungsdauer/.test(document.querySelector('.kc-preview-body')?.textContent || ''));
      const preview = await page.textContent('.kc-preview-body');
      assert.equal(preview.match(/Konzentration, bis zu/g)?.length, 1, preview);
    } finally {
      await closePage(page);
    }
  });

  test('every interface scale keeps the frame on the screen', async () => {
    for (const scale of [0.8, 0.9, 1, 1.1, 1.25, 1.5]) {
      await k.call('set_setting', 'ui_scale', scale);
      const page = await openPage(k, 'main');
      try {
        if (scale !== 1) await page.waitForFunction((s) => document.documentElement.style.zoom === String(s), scale);
        await page.mouse.wheel(0, 600);
        const m = await page.evaluate(() => {
          const r = (sel) => document.querySelector(sel).getBoundingClientRect();
          return { scrollH: document.scrollingElement.scrollHeight, scrollTop: document.scrollingElement.scrollTop,
                   inner: innerHeight, topbar: r('.topbar').top, gear: r('#settings-button').bottom, app: r('.app').bottom };
        });
        assert.ok(m.scrollH <= m.inner + 1, `${scale}: the page does not scroll (${m.scrollH} > ${m.inner})`);
        assert.equal(m.scrollTop, 0, `${scale}`);
        assert.ok(m.topbar >= 0, `${scale}: top bar on screen`);
        assert.ok(m.gear <= m.inner + 1, `${scale}: the gear at the bottom on screen (${m.gear})`);
        assert.ok(Math.abs(m.app - m.inner) <= 1, `${scale}: the frame reaches the bottom, no seam (${m.app} / ${m.inner})`);
        if (scale === 1.25) await screenshot(page, 'table-scale-125');
      } finally {
        await closePage(page);
      }
    }
    await k.call('set_setting', 'ui_scale', 1);
  });

  test('"Viewer" opens the viewer page in a browser; files open and save through the browser there', async () => {
    const page = await openPage(k, 'main');
    try {
      const [popup] = await Promise.all([page.context().waitForEvent('page'), page.click('#topbar [data-action="viewer"]')]);
      await popup.waitForURL(/viewer\.html\?window=viewer-\d+/);
      await waitForFrame(popup);
      assert.equal(await popup.getAttribute('html', 'data-karvelt-page'), 'viewer');
      assert.ok((await k.windows()).some((w) => new URL(popup.url()).searchParams.get('window') === w.id), 'the window the back end opened');
    } finally {
      await closePage(page);
    }

    await k.call('save_entity', { type: 'creature', data: { name: 'Grottenschrat', hp: 27 }, markdown: '# Grottenschrat\n' });
    const viewer = await openPage(k, 'viewer-1', { waitFrame: false });
    try {
      // ?dialogs=browser: this host scripts its dialogs for tests; the page is told to
      // use the browser's own, as it does where the host has none.
      await viewer.goto(`${k.url}/web_creator/viewer.html?window=viewer-1&dialogs=browser`);
      await waitForFrame(viewer);
      const note = path.join(k.dir, 'Notiz.md');
      fs.writeFileSync(note, '# Notiz vom Abend\n\nDer Drache schläft.');
      const [chooser] = await Promise.all([viewer.waitForEvent('filechooser'), viewer.click('[data-action="load-md"]')]);
      await chooser.setFiles(note);
      await viewer.waitForSelector('.viewer-tab-title:text("Notiz")');
      assert.equal(await viewer.textContent('.kview-md h1'), 'Notiz vom Abend');
      await viewer.click('.klib-card[data-path$="Grottenschrat.md"]');
      await viewer.waitForSelector('.sb-statblock');
      const [download] = await Promise.all([viewer.waitForEvent('download'), viewer.click('[data-action="screenshot"]')]);
      assert.equal(download.suggestedFilename(), 'Grottenschrat.png');
      const bytes = fs.readFileSync(await download.path());
      assert.deepEqual([...bytes.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
      assert.equal((await k.dialogs()).length, 0, 'no dialog went to the host');
      // The popout the back end opens is shown by the browser too.
      const [pop] = await Promise.all([viewer.context().waitForEvent('page'), viewer.click('[data-action="popout"]')]);
      await pop.waitForURL(/viewer\.html\?window=popout#popout$/);
      await pop.waitForSelector('.viewer-tab-title:text("Grottenschrat")');
      assert.deepEqual(viewer.karveltErrors, []);
    } finally {
      await closePage(viewer);
    }
  });

  test('a name that would make a hidden dot-file loses its leading dots before it is saved', async () => {
    const page = await openPage(k, 'main');
    try {
      await page.evaluate(() => window.karvelt.openCreator('creature'));
      await page.fill('.kc-page input[name="name"]', '../../etc/passwd');
      await page.click('.kc-actions [data-action="save"]');
      const folder = path.join(k.library, 'creatures');
      // Done once both files are there and no write is under way (temporary files).
      await until(() => ['etcpasswd.md', 'etcpasswd.json'].every((f) => fs.existsSync(path.join(folder, f)))
        && !fs.readdirSync(folder).some((f) => f.includes('.tmp-')), { what: 'etcpasswd.md and .json' });
      assert.equal(await page.inputValue('.kc-page input[name="name"]'), 'etc/passwd');
      assert.deepEqual(fs.readdirSync(folder).filter((f) => f.startsWith('.')), []);
      assert.equal(JSON.parse(fs.readFileSync(path.join(k.library, 'creatures', 'etcpasswd.json'), 'utf8')).data.name, 'etc/passwd');
    } finally {
      await closePage(page);
    }
  });
});
