// The viewer's frame in Chromium: header, tab strip, content, side area with
// placeholders; the popout's addPopoutTab fed by add_to_popout through the script
// stream, with the frame's own tabs (tabs.js answered with 404) and with a tabs.js
// stand-in.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Karvelt, VERSION } from './lib/karvelt.js';
import { closeBrowser, closePage, openPage, screenshot } from './lib/browser.js';

after(closeBrowser);

const missing = (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not found"}' });

async function isolateViewer(page, { tabs = true } = {}) {
  for (const glob of ['**/js/viewer/dm_screen.js', '**/js/viewer/sessions.js', '**/js/viewer/npc_chat.js',
    '**/js/library/*.js', ...(tabs ? ['**/js/viewer/tabs.js'] : [])])
    await page.route(glob, missing);
}

describe('viewer frame', () => {
  let k;
  after(async () => { await k?.stop(); });

  test('header, tabs, content and side sections; missing side modules show placeholders', async () => {
    k = await Karvelt.start({ userFiles: { 'settings.json': JSON.stringify({ lang: 'en', last_seen_version: VERSION }) } });
    await k.call('open_viewer');
    const page = await openPage(k, 'viewer-1', { viewport: { width: 1000, height: 700 }, beforeLoad: isolateViewer });
    try {
      assert.equal(await page.textContent('#viewer-title'), 'Karvelt Viewer');
      assert.ok(await page.$('#tabs[role="tablist"]'));
      assert.ok(await page.$('#tab-content'));
      assert.match(await page.textContent('#tab-content'), /Nothing opened yet/);
      const side = await page.$$eval('#side-tabs [data-side]', (els) => els.map((e) => [e.dataset.side, e.textContent.trim()]));
      assert.deepEqual(side, [['library', 'Library'], ['dm_screen', 'DM screen'], ['sessions', 'Sessions'], ['npc_chat', 'NPC chat']]);
      await page.waitForSelector('#side-panel-library [data-wip="section"]');
      await page.click('#side-tab-dm_screen');
      await page.waitForSelector('#side-panel-dm_screen [data-wip="section"]');
      assert.equal(await page.isVisible('#side-panel-library'), false);
      assert.match(await page.textContent('#side-panel-dm_screen'), /“DM screen”/);
      await page.click('#side-toggle');
      assert.equal(await page.isVisible('#viewer-side'), false);
      assert.equal(await page.getAttribute('#side-toggle', 'aria-pressed'), 'false');
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });

  test('popout: tabs from add_to_popout, the first one sent before the page listened', async () => {
    const dir = path.join(k.library, 'creatures');
    fs.mkdirSync(dir, { recursive: true });
    const goblin = path.join(dir, "Goblin's Höhle.md");
    fs.writeFileSync(goblin, '# Goblin-Boss\n\n**RK** 17\n');
    await k.callIn('viewer-1', 'add_to_popout', goblin);       // opens the popout window
    const page = await openPage(k, 'popout', { viewport: { width: 1100, height: 900 }, beforeLoad: isolateViewer });
    try {
      assert.equal(await page.textContent('#viewer-title'), 'Compendium');
      assert.equal(await page.isVisible('#viewer-side'), false, 'the popout starts without the side area');
      await page.waitForSelector('.viewer-tab-title');
      assert.equal(await page.textContent('.viewer-tab-title'), "Goblin's Höhle");
      assert.match(await page.textContent('#tab-content .viewer-doc-text'), /\*\*RK\*\* 17/);

      // A Windows path with backslashes and an apostrophe, which cannot be read here:
      // the tab shows the path exactly as sent.
      const windowsPath = "C:\\Karten\\Burg d'Or\\Saal.md";
      await k.callIn('viewer-1', 'add_to_popout', windowsPath);
      await page.waitForFunction(() => document.querySelectorAll('.viewer-tab-title').length === 2);
      assert.equal(await page.textContent('[aria-selected="true"] .viewer-tab-title'), 'Saal');
      assert.equal(await page.getAttribute('#tab-content .viewer-doc', 'data-path'), windowsPath);
      assert.match(await page.textContent('#tab-content'), /could not be read/);
      await screenshot(page, 'viewer-popout');

      // Keyboard: arrows move between tabs, Delete closes one.
      await page.focus('[aria-selected="true"] .viewer-tab-title');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Goblin's Höhle");
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => document.querySelectorAll('.viewer-tab-title').length === 1);
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });

  test('popout with a tabs module: addPopoutTab hands it {title, path, markdown | record}', async () => {
    fs.writeFileSync(path.join(k.library, 'creatures', 'Ork.json'), JSON.stringify({ type: 'creature', data: { name: 'Ork' } }));
    // The window closed by the user; the next add_to_popout opens a new one.
    assert.equal(await k.closeWindow('popout'), true);
    await k.callIn('viewer-1', 'add_to_popout', path.join(k.library, 'creatures', 'Ork.json'));
    const page = await openPage(k, 'popout', {
      beforeLoad: async (p) => {
        await isolateViewer(p, { tabs: false });
        await p.route('**/js/viewer/tabs.js', (route) => route.fulfill({
          status: 200, contentType: 'text/javascript',
          body: 'export const opened = []; export function init(ctx) { window.__tabsCtx = Boolean(ctx.tabsEl && ctx.contentEl); }' +
                ' export function openTab(spec) { opened.push(spec); window.__opened = opened; }',
        }));
      },
    });
    try {
      await page.waitForFunction(() => window.__opened?.length === 1);
      const opened = await page.evaluate(() => ({ specs: window.__opened, ctx: window.__tabsCtx, own: document.querySelectorAll('.viewer-tab').length }));
      assert.equal(opened.ctx, true);
      assert.equal(opened.own, 0, 'the frame draws no tabs of its own');
      assert.equal(opened.specs[0].title, 'Ork');
      assert.equal(opened.specs[0].path, path.join(k.library, 'creatures', 'Ork.json'));
      assert.deepEqual(opened.specs[0].record, { type: 'creature', data: { name: 'Ork' } });
      assert.deepEqual(page.karveltErrors, []);
    } finally {
      await closePage(page);
    }
  });
});
