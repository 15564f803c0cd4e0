// Updates through the real program: the About section's check against the service
// stand-in, and a signed bundle downloaded, verified, unpacked and started in
// installation mode, after which the old program's main window closes and it ends.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { BINARY, Karvelt, VERSION, tempDir, until } from './lib/karvelt.js';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { Fake } from './lib/fakes.js';
import { closeBrowser, closePage, openPage, waitForFrame } from './lib/browser.js';

after(closeBrowser);

const SEEN = { 'settings.json': JSON.stringify({ last_seen_version: VERSION }) };

// A signed bundle whose `karvelt` writes its arguments, one a line, to `record`.
function signedBundle(dir, record) {
  const src = path.join(dir, 'src');
  fs.mkdirSync(path.join(src, 'web_creator'), { recursive: true });
  fs.writeFileSync(path.join(src, 'karvelt'), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done > '${record}'\n`);
  fs.writeFileSync(path.join(src, 'web_creator', 'index.html'), '<!doctype html><title>new</title>');
  const zip = path.join(dir, 'k.zip');
  execFileSync('zip', ['-q', '-r', zip, 'karvelt', 'web_creator'], { cwd: src });
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const sig = crypto.sign(null, fs.readFileSync(zip), privateKey);
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return { zip, sig, keyHex: raw.toString('hex') };
}

describe('updates', () => {
  let fake;
  const cleanup = [];
  after(async () => {
    for (const fn of cleanup.reverse()) await fn().catch(() => {});
    await fake?.stop();
  });

  test('About: check, plain-text notes, the warning before the update, the failure shape with its link', async () => {
    fake = await Fake.start('fake_service');
    const k = await Karvelt.start({ userFiles: SEEN, env: { KARVELT_SERVICE_URL: fake.url, KARVELT_UPDATE_PUBKEY: 'ab'.repeat(32) } });
    cleanup.push(() => k.stop());
    await fake.script([
      { path: '/updates/latest.json', times: 1,
        body: { version: '1.0.57', notes: 'Neu: <b>fett</b>\nZeile 2', download_url: `${fake.url}/dl/k.zip` } },
      { path: '/updates/latest.json', status: 404, body: '{}' },
      { path: '/dl/k.zip', status: 404, body: '{}' },
    ]);
    const page = await openPage(k, 'main');
    cleanup.push(() => closePage(page));
    await waitForFrame(page);
    await page.click('#settings-button');
    await page.click('.settings-tab[data-section="about"]');
    await page.click('#about-check-updates');
    await page.waitForSelector('#about-update-latest');
    assert.equal(await page.textContent('#about-update-current'), `Installiert: ${VERSION}`);
    assert.equal(await page.textContent('#about-update-latest'), 'Neueste Version: 1.0.57');
    assert.equal(await page.textContent('#about-update-notes'), 'Neu: <b>fett</b>\nZeile 2');
    assert.equal(await page.$$eval('#about-update-notes b', (els) => els.length), 0);

    await page.click('#about-update-now');
    await page.waitForSelector('.modal-confirm');
    assert.match(await page.textContent('.modal-confirm'), /Nicht gespeicherte Änderungen gehen dabei verloren/);
    await page.click('#about-update-confirm');
    // The download answers 404: the toast says so and the program keeps running.
    await page.waitForSelector('.toast-error');
    await k.waitForLine(/^\[UPDATE\] Fehler beim Download: /);
    const dl = (await fake.requests()).filter((r) => r.path === '/dl/k.zip');
    assert.equal(dl.length, 1);
    assert.equal(dl[0].headers['user-agent'], 'Karvelt-App-Client');
    assert.equal(k.proc.exitCode, null);

    await page.click('#about-check-updates');
    await page.waitForSelector('#about-update-link');
    assert.equal(await page.textContent('#about-update-notes'), 'Konnte Daten nicht laden. Code: 404');
  });

  test('a signed bundle is started in installation mode and the old program ends', async () => {
    fake ??= await Fake.start('fake_service');
    await fake.reset();
    const dir = tempDir('karvelt-upd-');
    cleanup.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
    const record = path.join(dir, 'record.txt');
    const b = signedBundle(dir, record);
    await fake.script([
      { path: '/dl/k.zip', body_file: b.zip },
      { path: '/dl/k.zip.sig', body_base64: b.sig.toString('base64'), content_type: 'application/octet-stream' },
    ]);
    const tmp = path.join(dir, 'tmp');
    fs.mkdirSync(tmp);
    const k = await Karvelt.start({ userFiles: SEEN, env: { KARVELT_UPDATE_PUBKEY: b.keyHex, TMPDIR: tmp } });
    cleanup.push(() => k.stop());
    assert.equal(await k.call('perform_update', `${fake.url}/dl/k.zip`), true);
    const { code } = await k.exited;
    assert.equal(code, 0);
    await until(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').endsWith('\n'), { what: 'recorder' });
    assert.equal(fs.readFileSync(record, 'utf8'), `--install\n${k.exe}\n`);
    const [job] = fs.readdirSync(tmp);
    assert.match(job, /^karvelt-update-/);
    assert.equal(fs.statSync(path.join(tmp, job)).mode & 0o777, 0o700);
  });

  test('installation mode of the real program: the bundle replaced, library kept, the installed program started', async () => {
    const dir = tempDir('karvelt-inst-');
    cleanup.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
    const src = path.join(dir, 'new');
    fs.mkdirSync(path.join(src, 'web_creator'), { recursive: true });
    fs.copyFileSync(BINARY, path.join(src, 'karvelt'));
    fs.chmodSync(path.join(src, 'karvelt'), 0o755);
    fs.writeFileSync(path.join(src, 'web_creator', 'index.html'), 'new page');
    const old = path.join(dir, 'old');
    fs.mkdirSync(path.join(old, 'web_creator'), { recursive: true });
    fs.mkdirSync(path.join(old, 'library', 'creatures'), { recursive: true });
    fs.writeFileSync(path.join(old, 'karvelt'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    fs.writeFileSync(path.join(old, 'web_creator', 'old.html'), 'old page');
    fs.writeFileSync(path.join(old, 'library', 'creatures', 'wolf.md'), '# Wolf');
    const env = { ...process.env, HOME: path.join(dir, 'home'), APPDATA: path.join(dir, 'appdata'),
      KARVELT_LIBRARY_DIR: path.join(dir, 'lib'), KARVELT_SERVICE_URL: 'http://127.0.0.1:9',
      OLLAMA_HOST: '127.0.0.1:9', GROQ_BASE_URL: 'http://127.0.0.1:9' };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const proc = spawn(path.join(src, 'karvelt'), ['--install', path.join(old, 'karvelt')], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    readline.createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
    const code = await new Promise((r) => proc.on('exit', r));
    assert.equal(code, 0, lines.join('\n'));
    const mine = lines.filter((l) => !l.startsWith('['));
    assert.deepEqual(mine, ['--- INSTALLATIONS MODUS ---', `Ziel: ${path.join(old, 'karvelt')}`,
      'Statusfenster konnte nicht angezeigt werden: keine Anzeige', 'Erfolgreich kopiert!', 'Starte Haupt-App...']);
    assert.ok(fs.readFileSync(path.join(old, 'karvelt')).equals(fs.readFileSync(BINARY)));
    assert.deepEqual(fs.readdirSync(path.join(old, 'web_creator')), ['index.html']);
    assert.equal(fs.readFileSync(path.join(old, 'library', 'creatures', 'wolf.md'), 'utf8'), '# Wolf');
    assert.deepEqual(fs.readdirSync(old).sort(), ['karvelt', 'library', 'web_creator']);
  });

  test('--install without a target: its log line and exit code 2, nothing started', async () => {
    const dir = tempDir('karvelt-inst-');
    cleanup.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
    const env = { ...process.env, HOME: path.join(dir, 'home'), APPDATA: path.join(dir, 'appdata') };
    delete env.DISPLAY;
    const proc = spawn(BINARY, ['--install'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    readline.createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
    assert.equal(await new Promise((r) => proc.on('exit', r)), 2);
    assert.ok(lines.includes('[Karvelt] --install ohne Zielpfad.'), lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('INSTALLATIONS MODUS')));
  });
});
