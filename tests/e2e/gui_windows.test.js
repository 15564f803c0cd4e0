// Viewer and popout windows in the desktop host, and the front page's own quit
// question: real WebKitGTK windows under Xvfb, driven through WebKitWebDriver.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Gui, guiSkip } from './lib/gui.js';

// Replaces the popout page's tab function with a recorder.
const RECORD_TABS = 'window.__tabs = []; window.addPopoutTab = (p) => window.__tabs.push(p);';

describe('desktop windows', { skip: guiSkip('GUI tests'), timeout: 120000 }, () => {
  let g;
  before(async () => { g = await Gui.start(); });
  after(async () => { if (g) await g.stop(); });

  const viewerCall = (op, ...args) => g.bridge(op, ...args);

  test('open_viewer opens one more window each time, each with its own id and bridge', async () => {
    await g.bridge('open_viewer');
    await g.bridge('open_viewer');
    await g.waitFor(async () => (await g.handles()).length === 3, 10000, 'two viewer windows');
    for (const id of ['viewer-1', 'viewer-2']) {
      await g.switchToWindow(id);
      assert.match(await g.exec('return location.href'), /\/web_creator\/viewer\.html$/);
      assert.equal(await g.exec('return document.readyState'), 'complete');
      // add_to_popout belongs to the viewer bridge only
      const r = await g.rawBridge({ op: 'add_to_popout', args: [] });
      assert.match(r.error, /path/);
    }
    await g.switchToWindow('main');
    const r = await g.rawBridge({ op: 'add_to_popout', args: ['x.md'] });
    assert.equal(r.error, 'unknown operation add_to_popout');
  });

  test('add_to_popout opens one popout and hands it later paths unchanged', async () => {
    await g.switchToWindow('viewer-1');
    const first = 'C:\\Karten\\erste.md';
    assert.equal(await viewerCall('add_to_popout', first), null);
    await g.switchToWindow('popout');
    assert.match(await g.exec('return location.href'), /\/web_creator\/viewer\.html#popout$/);
    await g.exec(RECORD_TABS);

    const tricky = "C:\\Karten\\Drachen's Hort\\n.md";  // backslashes, apostrophe, "\n" as two characters
    await g.switchToWindow('viewer-2');
    await viewerCall('add_to_popout', tricky);
    assert.equal((await g.handles()).length, 4, 'still one popout');
    await g.switchToWindow('popout');
    // The first path arrives 200 ms after the popout has loaded, maybe after the
    // recorder went in.
    assert.deepEqual((await g.exec('return window.__tabs')).filter((p) => p !== first), [tricky]);
  });

  test('a closed popout is opened anew by the next add_to_popout', async () => {
    await g.switchToWindow('popout');
    await g.closeWindow();  // no closing handler: it goes at once
    await g.connect();
    await g.waitFor(async () => (await g.handles()).length === 3, 10000, 'popout closed');
    await g.switchToWindow('viewer-1');
    await viewerCall('add_to_popout', '/tmp/zweite.md');
    await g.switchToWindow('popout');
    assert.equal(await g.exec('return window.__tabs'), null, 'a new page, not the old one');
  });

  test('a viewer window closes without asking', async () => {
    await g.switchToWindow('viewer-2');
    await g.closeWindow();
    await g.connect();
    await g.waitFor(async () => (await g.handles()).length === 3, 10000, 'viewer-2 closed');
    await g.switchToWindow('viewer-1');
    await g.switchToWindow('main');
  });

  test("the front page's quit question ends the program with status 0", async (t) => {
    await g.switchToWindow('main');
    if ((await g.exec('return typeof window.__handleQuitRequest')) !== 'function') {
      t.skip('the front page defines no window.__handleQuitRequest yet');
      return;
    }
    await g.closeWindow();
    await g.connect();
    assert.equal((await g.handles()).length, 3, 'nothing closes before the answer');
    await g.switchToWindow('main');
    // A DOM click: other dialogs of the page (release notes on a first start) may lie
    // above the question and catch a pointer.
    await g.waitFor(async () => g.exec('return Boolean(document.querySelector("#quit-yes"))'), 10000, 'the question');
    // The page goes with the click, and the driver may report the script's window
    // as gone: the exit status is what counts.
    await g.exec('setTimeout(() => document.querySelector("#quit-yes").click(), 100)').catch(() => {});
    assert.equal(await g.waitForExit(15000), 0);
  });
});
