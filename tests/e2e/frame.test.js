// The front page's frame in Chromium over the headless bridge: layout and keyboard,
// the module contract (missing, broken and working modules, unsaved changes), the
// settings dialog, the language switch, feedback to the service stand-in, the quit
// question, the changelog on a new version and the seasonal look.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt, until, VERSION } from './lib/karvelt.js';
import { Fake } from './lib/fakes.js';
import { closeBrowser, closePage, openPage, screenshot, waitForFrame } from './lib/browser.js';
import { decodePng, palette } from './lib/png.js';

after(closeBrowser);

// A settings store that has seen this version, so the changelog stays closed.
const SEEN = { 'settings.json': JSON.stringify({ last_seen_version: VERSION }) };
const MODULES = ['creature', 'character', 'npc', 'story', 'item', 'spell', 'log'];

function readSettings(k) {
  return JSON.parse(fs.readFileSync(path.join(k.userDir, 'settings.json'), 'utf8'));
}


// Every module the other areas write is answered with 404, so these tests see the
// frame alone; single tests put stubs on top (later routes win).
async function isolate(page) {
  const missing = (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not found"}' });
  for (const glob of ['**/js/creators/*.js', '**/js/widgets/*.js', '**/js/panels/ai_dm.js', '**/js/panels/load.js',
    '**/js/panels/encounter.js', '**/js/settings/tools.js', '**/js/settings/design.js',
    '**/js/settings/archive.js', '**/js/settings/ai.js'])
    await page.route(glob, missing);
}

// A creator module that records what the frame does with it (window.__stub).
function stubCreator(type) {
  return `
    export function mount(container, ctx) {
      const s = (window.__stub ||= { mounts: [], loads: [], unmounts: [], dirty: {} });
      s.mounts.push('${type}');
      window.__stubCtx = ctx;
      const p = document.createElement('p');
      p.id = 'stub-${type}';
      p.textContent = 'stub ${type}';
      container.append(p);
      return {
        load(record) { s.loads.push({ type: '${type}', record }); },
        isDirty() { return Boolean(s.dirty['${type}']); },
        unmount() { s.unmounts.push('${type}'); },
      };
    }`;
}

async function serveModule(page, glob, source) {
  await page.route(glob, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: source }));
}

describe('front page frame', () => {
  let k;
  const pages = [];
  after(async () => {
    for (const p of pages) await closePage(p).catch(() => {});
    await k?.stop();
  });

  test('sidebar, top bar and slots are in place, in German, and fit 1280x720', async () => {
    k = await Karvelt.start({ userFiles: SEEN });
    const page = await openPage(k, 'main', { beforeLoad: isolate });
    pages.push(page);
    const modules = await page.$$eval('#module-list [data-module]', (els) =>
      els.map((e) => [e.dataset.module, e.textContent.trim()]));
    assert.deepEqual(modules, [['creature', 'Kreatur'], ['character', 'Charakter'], ['npc', 'NPC'],
      ['story', 'Story'], ['item', 'Item'], ['spell', 'Zauber'], ['log', 'Log']]);
    assert.equal((await page.textContent('#settings-button')).trim(), 'Einstellungen');
    const top = await page.$$eval('#topbar button', (els) => els.map((e) => e.querySelector('span').textContent.trim()));
    assert.deepEqual(top, ['Changelog', 'Feedback', 'AI-DM', 'Laden', 'Viewer', 'Encounter', 'Lobby']);
    for (const slot of ['#model-badge-slot', '#dice-slot', '#chat-slot']) assert.ok(await page.$(slot), slot);

    const lobby = page.locator('#lobby-button');
    assert.equal(await lobby.getAttribute('aria-disabled'), 'true');
    assert.match(await lobby.getAttribute('title'), /in Arbeit \(WIP\)/);
    assert.equal((await lobby.locator('.wip-tag').textContent()).trim(), 'WIP');
    await lobby.click({ force: true });
    assert.equal(await page.locator('.modal').count(), 0, 'Lobby opens nothing');

    const fit = await page.evaluate(() => {
      const bar = document.getElementById('topbar');
      const right = Math.max(...[...bar.querySelectorAll('button')].map((b) => b.getBoundingClientRect().right));
      return { page: document.documentElement.scrollWidth, bar: bar.scrollWidth - bar.clientWidth, right,
               gear: document.getElementById('settings-button').getBoundingClientRect().bottom };
    });
    assert.ok(fit.page <= 1280 && fit.bar <= 0 && fit.right <= 1280, JSON.stringify(fit));
    assert.ok(fit.gear <= 720, 'gear visible at the bottom of the sidebar');
    // Widgets that are not there yet leave a marked placeholder in their slot.
    await page.waitForSelector('#dice-slot[data-widget="wip"]');
    assert.deepEqual(page.karveltErrors, []);
  });

  test('keyboard: visible focus, arrows through the modules, Enter opens one', async () => {
    const page = pages[0];
    await serveModule(page, '**/js/creators/character.js', stubCreator('character'));
    await page.focus('[data-module="creature"]');
    await page.keyboard.press('ArrowDown');
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      const cs = getComputedStyle(el);
      return { module: el.dataset.module, outline: cs.outlineStyle, width: cs.outlineWidth };
    });
    assert.equal(focused.module, 'character');
    assert.notEqual(focused.outline, 'none');
    assert.notEqual(focused.width, '0px');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#stub-character');
    // The skip link comes before the brand and jumps into the workspace without touching the address.
    await page.focus('#brand');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'workspace');
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.equal(await page.getAttribute('[data-module="character"]', 'aria-current'), 'page');
    assert.equal((await page.textContent('#crumb')).trim(), 'Charakter');
  });

  test('a missing or broken creator shows the placeholder and the frame goes on', async () => {
    const page = pages[0];
    await serveModule(page, '**/js/creators/item.js', 'export function mount() { throw new Error("kaputt im Test"); }');
    await serveModule(page, '**/js/creators/spell.js', stubCreator('spell'));
    await page.click('[data-module="creature"]');    // 404
    await page.waitForSelector('#workspace [data-wip="module"]');
    assert.match(await page.textContent('#workspace .wip-card'), /In Arbeit.*„Kreatur“/s);
    assert.equal(await page.locator('#workspace .wip-detail').count(), 0, 'a module that is simply missing needs no technical line');
    await page.click('[data-module="item"]');        // throws in mount()
    await page.waitForSelector('#workspace [data-module-host="item"] .wip-detail');
    assert.match(await page.textContent('#workspace .wip-detail'), /kaputt im Test/);
    await page.click('[data-module="spell"]');       // works
    await page.waitForSelector('#stub-spell');
    assert.deepEqual(page.karveltErrors, []);
  });

  test('ctx follows the contract; unsaved changes are asked about; openCreator hands the record over', async () => {
    const page = pages[0];
    await serveModule(page, '**/js/creators/npc.js', stubCreator('npc'));
    await serveModule(page, '**/js/creators/log.js', stubCreator('log'));
    await page.click('[data-module="npc"]');
    await page.waitForSelector('#stub-npc');
    const shape = await page.evaluate(async () => {
      const c = window.__stubCtx;
      return {
        fns: ['t', 'toast', 'openModal', 'confirmDialog', 'openCreator'].filter((n) => typeof c[n] !== 'function'),
        version: await c.api.get_version(),
        text: c.t('module.creature'),
        lang: c.lang,
        bus: c.bus instanceof EventTarget,
      };
    });
    assert.deepEqual(shape, { fns: [], version: VERSION, text: 'Kreatur', lang: 'de', bus: true });

    // Dirty: keep editing stays, discard switches and unmounts.
    await page.evaluate(() => { window.__stub.dirty.npc = true; });
    await page.click('[data-module="log"]');
    await page.waitForSelector('.modal-dirty');
    await page.click('#dirty-keep');
    await page.waitForSelector('.modal-dirty', { state: 'detached' });
    assert.ok(await page.$('#stub-npc'), 'still on the NPC module');
    await page.click('[data-module="log"]');
    await page.click('#dirty-discard');
    await page.waitForSelector('#stub-log');
    assert.ok((await page.evaluate(() => window.__stub.unmounts)).includes('npc'));
    await page.evaluate(() => { window.__stub.dirty.npc = false; });

    // openCreator: switches module and loads the record into it.
    const record = { type: 'npc', data: { name: 'Mira', secret: 'Spionin' } };
    const ok = await page.evaluate((r) => window.__stubCtx.openCreator('npc', r), record);
    assert.equal(ok, true);
    await page.waitForSelector('#stub-npc');
    const loads = await page.evaluate(() => window.__stub.loads);
    assert.deepEqual(loads.at(-1), { type: 'npc', record });
    // The same module again: a dirty page is asked about before the record replaces it.
    await page.evaluate(() => { window.__stub.dirty.npc = true; });
    const second = page.evaluate(() => window.__stubCtx.openCreator('npc', { type: 'npc', data: { name: 'Bo' } }));
    await page.waitForSelector('.modal-dirty');
    await page.click('#dirty-keep');
    assert.equal(await second, false);
    assert.equal((await page.evaluate(() => window.__stub.loads)).length, 1);
    assert.equal(await page.evaluate(() => window.__stubCtx.openCreator('dragon', {})), false, 'unknown type refused');
    assert.deepEqual(page.karveltErrors, []);
  });

  test('settings: six sections in order, placeholders for missing ones, About with version and notes', async () => {
    const page = pages[0];
    await page.focus('#settings-button');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-settings');
    const tabs = await page.$$eval('.settings-tab', (els) => els.map((e) => [e.dataset.section, e.textContent.trim()]));
    assert.deepEqual(tabs, [['tools', 'Werkzeuge'], ['design', 'Design und UI'], ['language', 'Sprache'],
      ['archive', 'Archiv/Daten'], ['ai', 'KI'], ['about', 'Über']]);
    await page.waitForSelector('#settings-panel [data-wip="section"]');
    assert.match(await page.textContent('#settings-panel'), /„Werkzeuge“/);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.section), 'tools', 'focus on the first tab');
    await page.keyboard.press('End');
    await page.waitForSelector('#about-version');
    assert.equal((await page.textContent('#about-version')).trim(), `Version ${VERSION}`);
    const notes = await k.call('get_release_notes');
    const shown = await page.$$eval('#about-notes li', (els) => els.map((e) => e.textContent));
    assert.deepEqual(shown, notes.de);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal-settings', { state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-button', 'focus returns to the gear');
  });

  test('update progress from the back end shows in one toast', async () => {
    const page = pages[0];
    const shown = [];
    for (const n of [0, 42, 100]) {
      await page.evaluate((v) => window.updateProgress(v), n);
      shown.push([await page.locator('#update-progress').count(), (await page.textContent('#update-progress .toast-text'))]);
    }
    assert.deepEqual(shown, [[1, 'Update wird geladen … 0 %'], [1, 'Update wird geladen … 42 %'],
      [1, 'Update geladen. Karvelt wird neu gestartet …']]);
    await page.evaluate(() => window.updateProgress(-1));
    await page.waitForSelector('.toast-error:has-text("Das Update konnte nicht geladen werden.")');
    await page.waitForSelector('#update-progress', { state: 'detached' });
  });

  test('top-bar panels that are not there yet open a placeholder; Viewer opens a viewer window', async () => {
    const page = pages[0];
    await page.click('[data-panel="encounter"]');
    await page.waitForSelector('.modal-wip [data-wip="panel"]');
    assert.match(await page.textContent('.modal-wip'), /„Encounter“/);
    await page.keyboard.press('Escape');
    const before = (await k.windows()).length;
    await page.click('[data-action="viewer"]');
    await until(async () => (await k.windows()).length === before + 1, { what: 'a viewer window' });
    assert.equal((await k.windows()).at(-1).id, `viewer-${before}`);
  });
});

describe('language', () => {
  test('switching to English re-renders the page at once, is stored and survives a reload', async () => {
    const k = await Karvelt.start({ userFiles: SEEN });
    let page;
    try {
      page = await openPage(k, 'main', { beforeLoad: isolate });
      await page.click('#settings-button');
      await page.click('[data-section="language"]');
      await page.click('label[for="lang-en"]');
      await page.waitForFunction(() => document.querySelector('[data-module="creature"]').textContent.trim() === 'Creature');
      await page.waitForFunction(() => document.querySelector('#settings-panel .section-title')?.textContent === 'Language');
      const texts = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        spell: document.querySelector('[data-module="spell"]').textContent.trim(),
        load: document.querySelector('[data-panel="load"]').textContent.trim(),
        gear: document.getElementById('settings-button').textContent.trim(),
        title: document.querySelector('.modal-settings .modal-title').textContent,
        tabs: [...document.querySelectorAll('.settings-tab')].map((e) => e.textContent.trim()),
        section: document.querySelector('#settings-panel .section-title').textContent,
        home: document.querySelector('.home-title').textContent,
        lobbyTip: document.getElementById('lobby-button').title,
      }));
      assert.deepEqual(texts, {
        lang: 'en', spell: 'Spell', load: 'Load', gear: 'Settings', title: 'Settings',
        tabs: ['Tools', 'Design and UI', 'Language', 'Archive/Data', 'AI', 'About'],
        section: 'Language', home: 'What shall we create today?',
        lobbyTip: 'Lobby and player list are still work in progress (WIP) and not usable.',
      });
      assert.equal(readSettings(k).lang, 'en');

      await page.reload();
      await waitForFrame(page);
      assert.equal((await page.textContent('[data-module="creature"]')).trim(), 'Creature');

      // The English texts reach the panels too.
      await page.click('[data-panel="feedback"]');
      await page.fill('#feedback-message', '   ');
      await page.click('#feedback-send');
      await page.waitForSelector('#feedback-status.form-status-error');
      assert.equal(await page.textContent('#feedback-status'), 'Please enter a message.');
      await page.keyboard.press('Escape');
      await page.click('[data-panel="changelog"]');
      await page.waitForSelector('.modal-changelog');
      const notes = await k.call('get_release_notes');
      assert.equal(await page.textContent('.modal-changelog .modal-title'), `New in version ${VERSION}`);
      assert.deepEqual(await page.$$eval('.modal-changelog li', (els) => els.map((e) => e.textContent)), notes.en);
      await page.keyboard.press('Escape');

      // And back to German.
      await page.click('#settings-button');
      await page.click('[data-section="language"]');
      await page.click('label[for="lang-de"]');
      await page.waitForFunction(() => document.querySelector('[data-module="creature"]').textContent.trim() === 'Kreatur');
      assert.equal(readSettings(k).lang, 'de');
      assert.equal(readSettings(k).last_seen_version, VERSION, 'other settings kept');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      if (page) await closePage(page);
      await k.stop();
    }
  });
});

describe('feedback', () => {
  test('sends to the service and words every answer: success, empty, failed, failed with a reason', async () => {
    const f = await Fake.start('fake_service');
    const k = await Karvelt.start({ userFiles: SEEN, env: { KARVELT_SERVICE_URL: f.url, KARVELT_SERVICE_KEY: 'test-key' } });
    let page;
    const feedbackRequests = async () => (await f.requests()).filter((r) => r.path === '/api/v1/feedback');
    const send = async (message, email = '') => {
      await page.fill('#feedback-message', message);
      await page.fill('#feedback-email', email);
      const before = await page.textContent('#feedback-status');
      await page.click('#feedback-send');
      await page.waitForFunction((b) => {
        const s = document.getElementById('feedback-status');
        return !s.classList.contains('form-status-info') && !s.hidden && s.textContent !== b;
      }, before);
      return { text: await page.textContent('#feedback-status'), kind: await page.getAttribute('#feedback-status', 'class') };
    };
    try {
      await f.script([{ method: 'POST', path: '/api/v1/feedback', status: 201, body: { ok: true }, times: 1 }]);
      page = await openPage(k, 'main', { beforeLoad: isolate });
      await page.click('[data-panel="feedback"]');
      await page.waitForSelector('#feedback-message:focus');

      let r = await send('  Der Würfel-Tray ist großartig!  ', '  gm@example.com ');
      assert.deepEqual(r, { text: 'Danke! Dein Feedback wurde gesendet.', kind: 'form-status form-status-success' });
      let reqs = await feedbackRequests();
      assert.equal(reqs.length, 1);
      assert.equal(reqs[0].method, 'POST');
      assert.equal(reqs[0].headers['x-api-key'], 'test-key');
      assert.match(reqs[0].headers['content-type'], /^application\/json/);
      const body = JSON.parse(reqs[0].body);
      assert.deepEqual(Object.keys(body), ['message', 'contact_email', 'app_version']);
      assert.deepEqual(body, { message: 'Der Würfel-Tray ist großartig!', contact_email: 'gm@example.com', app_version: VERSION });
      assert.equal(await page.inputValue('#feedback-message'), '', 'the form is cleared after success');

      r = await send('  \n\t ');
      assert.deepEqual(r, { text: 'Bitte gib eine Nachricht ein.', kind: 'form-status form-status-error' });
      assert.equal((await feedbackRequests()).length, 1, 'nothing sent for an empty message');

      await f.script([{ method: 'POST', path: '/api/v1/feedback', status: 500, body: { error: 'intern' } }]);
      r = await send('Zweiter Versuch');
      assert.equal(r.text, 'Das Feedback konnte nicht gesendet werden. Bitte versuche es später erneut.');
      reqs = await feedbackRequests();
      assert.equal(reqs.length, 2);
      assert.equal(JSON.parse(reqs[1].body).contact_email, null, 'no address: null');

      await f.stop();
      r = await send('Dritter Versuch');
      // The page's own words for the failure; the HTTP library's text only behind "Details".
      assert.equal(await page.textContent('#feedback-status .kfail-text'),
        'Das Feedback wurde nicht gesendet. Keine Verbindung zum Dienst. Prüfe die Internetverbindung und versuche es erneut.');
      assert.equal(await page.getAttribute('#feedback-status .kfail', 'data-kind'), 'offline');
      assert.equal(await page.isVisible('#feedback-status .kfail-details code'), false);
      assert.match(await page.textContent('#feedback-status .kfail-details code'), /\S/);
      assert.equal(r.kind, 'form-status form-status-error');
      assert.equal(await page.inputValue('#feedback-message'), 'Dritter Versuch', 'a failed message stays in the form');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      if (page) await closePage(page);
      await k.stop();
      if (f.proc.exitCode === null && f.proc.signalCode === null) await f.stop();
    }
  });
});

describe('quit question', () => {
  test('the close request reaches the page, asks without stacking, No keeps, Yes quits with 0', async () => {
    const k = await Karvelt.start({ userFiles: SEEN });
    let page;
    try {
      page = await openPage(k, 'main', { beforeLoad: isolate });
      assert.equal(await k.closeWindow('main'), false, 'the window stays open');
      await page.waitForSelector('.modal-quit');
      assert.equal(await page.textContent('.modal-quit .modal-title'), 'Karvelt beenden?');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'quit-no', 'the safe answer has the focus');

      // A second close attempt delivers the request again; the page asks only once.
      assert.equal(await k.closeWindow('main'), false);
      await until(async () => (await k.window('main')).scripts.length === 2, { what: 'second quit request' });
      await page.waitForTimeout(300);
      assert.equal(await page.locator('.modal-quit').count(), 1);

      await page.click('#quit-no');
      await page.waitForSelector('.modal-quit', { state: 'detached' });
      assert.deepEqual(await k.windows().then((w) => w.map((x) => x.id)), ['main']);

      await k.closeWindow('main');
      await page.waitForSelector('.modal-quit');
      await page.click('#quit-yes');
      const { code } = await k.exited;
      assert.equal(code, 0);
      await page.waitForTimeout(300);
      assert.equal(await page.locator('.toast-error').count(), 0, 'no error shown for the back end going away');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      if (page) await closePage(page);
      await k.stop();
    }
  });

  test('the question mentions unsaved changes of the open module', async () => {
    const k = await Karvelt.start({ userFiles: SEEN });
    let page;
    try {
      page = await openPage(k, 'main', {
        beforeLoad: async (p) => { await isolate(p); await serveModule(p, '**/js/creators/story.js', stubCreator('story')); },
      });
      await page.click('[data-module="story"]');
      await page.waitForSelector('#stub-story');
      await page.evaluate(() => { window.__stub.dirty.story = true; });
      await k.closeWindow('main');
      await page.waitForSelector('.modal-quit .modal-warn');
      assert.match(await page.textContent('.modal-quit .modal-warn'), /Ungespeicherte Änderungen/);
    } finally {
      if (page) await closePage(page);
      await k.stop();
    }
  });
});

describe('changelog', () => {
  test('opens by itself on the first start of a version, and only then', async () => {
    const k = await Karvelt.start();   // no settings store: a first start
    let page;
    try {
      page = await openPage(k, 'main', { beforeLoad: isolate });
      await page.waitForSelector('.modal-changelog');
      const notes = await k.call('get_release_notes');
      assert.equal(await page.textContent('.modal-changelog .modal-title'), `Neu in Version ${VERSION}`);
      assert.deepEqual(await page.$$eval('.modal-changelog li', (els) => els.map((e) => e.textContent)), notes.de);
      await until(() => fs.existsSync(path.join(k.userDir, 'settings.json')) && readSettings(k).last_seen_version === VERSION,
        { what: 'last_seen_version stored' });
      await page.click('#changelog-close');
      await page.waitForSelector('.modal-changelog', { state: 'detached' });

      await page.reload();
      await waitForFrame(page);
      await page.waitForTimeout(600);
      assert.equal(await page.locator('.modal-changelog').count(), 0);
    } finally {
      if (page) await closePage(page);
      await k.stop();
    }
  });

  test('an older seen version opens it again', async () => {
    const k = await Karvelt.start({ userFiles: { 'settings.json': JSON.stringify({ last_seen_version: '1.0.55', lang: 'en' }) } });
    let page;
    try {
      page = await openPage(k, 'main', { beforeLoad: isolate });
      await page.waitForSelector('.modal-changelog');
      assert.equal(await page.textContent('.modal-changelog .modal-title'), `New in version ${VERSION}`);
      await until(() => readSettings(k).last_seen_version === VERSION, { what: 'version stored' });
    } finally {
      if (page) await closePage(page);
      await k.stop();
    }
  });
});

describe('seasonal theme', () => {
  test('the service\'s active_theme switches palette and images; anything else is standard', async () => {
    const f = await Fake.start('fake_service');
    const k = await Karvelt.start({ userFiles: SEEN, env: { KARVELT_SERVICE_URL: f.url } });
    let page;
    const look = () => page.evaluate(() => {
      const cs = getComputedStyle(document.documentElement);
      return {
        theme: document.documentElement.dataset.theme,
        gold: cs.getPropertyValue('--gold').trim(),
        logo: new URL(document.querySelector('.brand-logo').src).pathname,
        hero: new URL(document.querySelector('.home-art').src).pathname,
        bg: getComputedStyle(document.body).backgroundColor,
      };
    });
    const cases = [
      [{ active_theme: 'halloween', banner: 'x' }, 'halloween', '#f08a24'],
      [{ active_theme: 'CHRISTMAS' }, 'christmas', '#dbb54a'],
      [{ active_theme: 'summer' }, 'standard', '#d4af37'],
      ['not json', 'standard', '#d4af37'],
    ];
    try {
      page = await openPage(k, 'main', { waitFrame: false });
      for (const [answer, theme, gold] of cases) {
        await f.reset();
        await f.script([{ method: 'GET', path: '/api/v1/theme', status: 200,
                          body: typeof answer === 'string' ? answer : answer }]);
        await page.reload();
        await waitForFrame(page);
        await page.waitForSelector('html[data-theme-checked]', { state: 'attached' });
        const l = await look();
        assert.equal(l.theme, theme, JSON.stringify(answer));
        assert.equal(l.gold, gold);
        const img = theme === 'standard' ? '/web_creator/assets/img/' : `/web_creator/assets/img/${theme}/`;
        assert.equal(l.logo, `${img}logo.svg`);
        assert.equal(l.hero, `${img}hero.svg`);
        if (theme !== 'standard') {
          assert.equal(await page.isVisible('#home-season'), true, 'seasonal greeting shown');
          await page.waitForTimeout(300);
          await screenshot(page, `front-${theme}`);
          if (theme === 'halloween') {
            // The viewer cannot ask the service; it takes the look the front page saw.
            await k.call('open_viewer');
            await page.goto(k.pageUrl('viewer-1'));
            await page.waitForSelector('html[data-karvelt-ready][data-theme="halloween"]', { state: 'attached' });
            assert.match(await page.getAttribute('.viewer-logo', 'src'), /\/halloween\/logo\.svg$/);
            await page.goto(k.pageUrl('main'));
            await f.reset();
            await f.script([{ method: 'GET', path: '/api/v1/theme', status: 200, body: answer }]);
          }
        } else {
          assert.equal(await page.isVisible('#home-season'), false);
        }
      }
      assert.equal((await f.requests()).filter((r) => r.path === '/api/v1/theme').length, 1, 'one check per page start');
    } finally {
      if (page) await closePage(page);
      await k.stop();
      await f.stop();
    }
  });

  test('front page at 1280x720 with whatever modules exist (screenshot)', async () => {
    const k = await Karvelt.start({ userFiles: SEEN });
    let page;
    try {
      page = await openPage(k, 'main');
      await page.waitForSelector('html[data-theme-checked]', { state: 'attached' });
      await page.waitForTimeout(400);
      const file = await screenshot(page, 'front-standard');
      const colours = palette(decodePng(fs.readFileSync(file)));
      assert.ok(colours.parchment > 0.2 && colours.goldPixels > 300, `palette in the screenshot: ${JSON.stringify(colours)}`);
    } finally {
      if (page) await closePage(page);
      await k.stop();
    }
  });
});
