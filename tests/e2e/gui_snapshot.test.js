// The viewer's screenshot in the real WebKitGTK window: js/viewer/snapshot.js draws
// an SVG foreignObject (a data: address) onto a canvas and reads it back. WebKit
// must not count that canvas as tainted, or every screenshot silently becomes the
// plain text rendering. (The same SVG from a blob: address does taint it.)
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Gui, guiSkip } from './lib/gui.js';

// Renders each case's HTML in a #123456 box through elementToPng and reports, per
// case, the read-backs that threw, whether the box's own background came back (the
// foreignObject drawing; the text fallback never paints it) and how many pixels are
// the pure green of the test image.
const RENDER = `
  const [cases, done] = arguments;
  const failures = [];
  const toDataURL = HTMLCanvasElement.prototype.toDataURL;
  HTMLCanvasElement.prototype.toDataURL = function (...a) {
    try { return toDataURL.apply(this, a); } catch (e) { failures.push(e.name + ': ' + e.message); throw e; }
  };
  const probe = document.createElement('canvas');
  probe.width = probe.height = 4;
  const pc = probe.getContext('2d');
  pc.fillStyle = '#00ff00';
  pc.fillRect(0, 0, 4, 4);
  const green = toDataURL.call(probe, 'image/png');
  (async () => {
    const mod = await import(new URL('js/viewer/snapshot.js', location.href).href);
    const out = {};
    for (const [name, html] of Object.entries(cases)) {
      failures.length = 0;
      const box = document.createElement('div');
      box.style.cssText = 'width:200px;height:80px;background:#123456;color:#fff';
      box.innerHTML = html.replaceAll('GREEN', green).replaceAll('HERE', new URL('.', location.href).href);
      document.body.append(box);
      await Promise.all([...box.querySelectorAll('img')].map((i) => i.decode().catch(() => {})));
      const url = await mod.elementToPng(box);
      box.remove();
      const img = new Image();
      await new Promise((r, j) => { img.onload = r; img.onerror = j; img.src = url; });
      const c = document.createElement('canvas');
      c.width = img.width; c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const px = g.getImageData(0, 0, c.width, c.height).data;
      let greens = 0;
      for (let i = 0; i < px.length; i += 4) if (px[i] === 0 && px[i + 1] === 255 && px[i + 2] === 0) greens++;
      const corner = [...g.getImageData(c.width - 2, c.height - 2, 1, 1).data].slice(0, 3);
      out[name] = { failures: failures.slice(), drawn: corner.join() === '18,52,86', greens, png: url.startsWith('data:image/png;base64,') };
    }
    return out;
  })().then(done, (e) => done({ error: String(e && e.stack || e) }));`;

describe('viewer screenshot in WebKitGTK', { skip: guiSkip('GUI snapshot tests'), timeout: 60000 }, () => {
  let g;
  before(async () => { g = await Gui.start(); });
  after(async () => { if (g) await g.stop(); });

  test('the foreignObject drawing is read back, with its images', async () => {
    const cases = {
      text: '<h2>Grauwolf</h2><p>Grüße – 🐉</p>',
      dataImage: '<p>x</p><img src="GREEN" width="20" height="20">',
      pageFolderImage: '<img src="HEREassets/img/logo.svg" width="20" height="20">',
    };
    const out = await g.execAsync(RENDER, [cases]);
    assert.equal(out.error, undefined, out.error);
    for (const name of Object.keys(cases)) {
      assert.deepEqual(out[name].failures, [], `${name}: toDataURL threw`);
      assert.ok(out[name].png, `${name}: a PNG data URL`);
      assert.ok(out[name].drawn, `${name}: the element itself was drawn, not the text fallback`);
    }
    assert.equal(out.dataImage.greens, 400, 'the inlined 20×20 image is in the picture');
  });
});
