// An update as a user goes through it, in the real desktop window under Xvfb: the
// installed program (this build's version) checks the service stand-in, which offers
// the next version; the user accepts, the download runs with the progress toast, the
// program quits, installation mode replaces the bundle in the install folder and
// starts it again, and the restarted program reports the next version. The release is
// this build's code linked with the next version number (build/next-version/karvelt),
// zipped in the release layout and signed with a key pair made here.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Gui, TOOLS_REQUIRED, guiSkip } from './lib/gui.js';
import { Fake } from './lib/fakes.js';
import { BINARY, BUILD_DIR, ROOT, VERSION, sleep, tempDir, until } from './lib/karvelt.js';
import { SCREENSHOT_DIR } from './lib/browser.js';

const NEXT_BINARY = path.join(BUILD_DIR, 'next-version', 'karvelt');
const NEXT_FILE = path.join(BUILD_DIR, 'next-version', 'VERSION');
const SNAP = path.join(BUILD_DIR, 'x_screenshot');
const ITEMS = ['karvelt', 'web_creator', 'templates', 'assets'];
const NOTES = 'Neu in dieser Version:\n- Schnellere Bibliothek\n- <b>Keine</b> Markup-Notizen';
const WOLF = '# Wolf\n\nEin grauer Wolf, der das Update überstehen muss.\n';

function skipReason() {
  const gui = guiSkip('GUI update test', { keyboard: true });
  if (gui) return gui;
  let reason = null;
  for (const tool of ['zip', 'openssl', 'strip'])
    if (!reason && spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) reason = `${tool} missing`;
  if (!reason && !fs.existsSync(NEXT_BINARY)) reason = `no ${NEXT_BINARY} (GUI build with tests)`;
  if (!reason && !fs.existsSync(SNAP)) reason = `no ${SNAP} (GUI build)`;
  if (!reason) return false;
  // The set-up installs these tools and the GUI build makes both programs.
  if (TOOLS_REQUIRED) test('GUI update test: its tools and programs are there', () => { throw new Error(reason); });
  else console.log(`# GUI update test skipped: ${reason}`);
  return reason;
}

// The next patch version after `v` ("1.0.56" -> "1.0.57").
function nextPatch(v) {
  const [major, minor, patch] = v.split('.').map(Number);
  return `${major}.${minor}.${patch + 1}`;
}

// A bundle folder as a release holds it: the stripped program and real copies of its
// pages, templates and assets (no links: the updater refuses them in a ZIP).
function bundleInto(dir, binary) {
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('strip', ['-o', path.join(dir, 'karvelt'), binary]);
  fs.chmodSync(path.join(dir, 'karvelt'), 0o755);
  for (const item of ITEMS.slice(1))
    if (fs.existsSync(path.join(ROOT, item)))
      fs.cpSync(path.join(ROOT, item), path.join(dir, item), { recursive: true, dereference: true });
}

// Ed25519 key pair through the openssl tool; answers the raw public key as hex.
function makeKeys(dir) {
  const key = path.join(dir, 'release-key.pem');
  execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', key]);
  const der = execFileSync('openssl', ['pkey', '-in', key, '-pubout', '-outform', 'DER']);
  return { key, hex: der.subarray(der.length - 32).toString('hex') };
}

// PIDs of this user's processes whose executable link satisfies `match`.
function processes(match) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let exe;
    try { exe = fs.readlinkSync(`/proc/${name}/exe`); } catch { continue; }
    if (match(exe.replace(/ \(deleted\)$/, ''))) pids.push(Number(name));
  }
  return pids;
}

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

// TERM, a grace period, then KILL: for processes the test caused but did not spawn.
async function endProcess(pid) {
  if (!alive(pid)) return;
  process.kill(pid, 'SIGTERM');
  for (let i = 0; i < 100 && alive(pid); i++) await sleep(50);
  if (alive(pid)) process.kill(pid, 'SIGKILL');
}

function readJson(file) {
  try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return null; }
}

// The geometry of the program's main window on the X screen: {x, y, width, height}.
async function screenWindow(g, pid) {
  const id = (await g.xdo('search', '--sync', '--onlyvisible', '--pid', String(pid), '--name', '^Karvelt: RPG Toolset$'))
    .split('\n')[0];
  const shell = await g.xdo('getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(shell.split('\n').map((l) => l.split('=')));
  return { id, x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

describe('update in the desktop window', { skip: skipReason(), timeout: 240000 }, () => {
  let work, fake, g, installDir, tmp;
  const started = new Set();  // PIDs of installation mode and of the restarted program
  const NEXT = fs.existsSync(NEXT_FILE) ? fs.readFileSync(NEXT_FILE, 'utf8').trim() : '';
  const release = {};

  before(async () => {
    work = tempDir('karvelt-gui-update-');
    tmp = path.join(work, 'tmp');
    fs.mkdirSync(tmp);
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });

    // The release: bundle, ZIP, signature over the ZIP's bytes.
    const staged = path.join(work, 'release');
    bundleInto(staged, NEXT_BINARY);
    release.zip = path.join(work, `karvelt-${NEXT}-linux.zip`);
    execFileSync('zip', ['-q', '-r', '-1', release.zip, ...ITEMS.filter((i) => fs.existsSync(path.join(staged, i)))],
      { cwd: staged });
    const keys = makeKeys(work);
    release.key = keys.hex;
    execFileSync('openssl', ['pkeyutl', '-sign', '-rawin', '-inkey', keys.key, '-in', release.zip,
      '-out', `${release.zip}.sig`]);
    release.program = fs.readFileSync(path.join(staged, 'karvelt'));
    release.index = fs.readFileSync(path.join(staged, 'web_creator', 'index.html'));

    fake = await Fake.start('fake_service');
    const url = `${fake.url}/releases/${path.basename(release.zip)}`;
    // 64 KiB pieces with a pause before each: the download lasts about three seconds,
    // long enough to see the progress toast count up.
    const pieces = Math.ceil(fs.statSync(release.zip).size / 65536);
    await fake.script([
      { path: '/updates/latest.json', body: { version: NEXT, notes: NOTES, download_url: url } },
      { path: `/releases/${path.basename(release.zip)}`, body_file: release.zip,
        content_type: 'application/zip', chunk_delay_ms: Math.max(5, Math.round(3000 / pieces)) },
      { path: `/releases/${path.basename(release.zip)}.sig`, body_file: `${release.zip}.sig`,
        content_type: 'application/octet-stream' },
    ]);

    g = await Gui.start({
      bundle: async () => {
        // The installed program of this build's version, with the user's library
        // beside it, where the program finds it when nothing else is set.
        installDir = path.join(work, 'Karvelt');
        bundleInto(installDir, BINARY);
        fs.mkdirSync(path.join(installDir, 'library', 'creatures'), { recursive: true });
        fs.writeFileSync(path.join(installDir, 'library', 'creatures', 'Wolf.md'), WOLF);
        return installDir;
      },
      // This version's release notes have been seen: nothing covers the frame.
      userFiles: { 'settings.json': JSON.stringify({ last_seen_version: VERSION }) },
      env: { KARVELT_SERVICE_URL: fake.url, KARVELT_UPDATE_PUBKEY: release.key, TMPDIR: tmp,
        KARVELT_LIBRARY_DIR: undefined },
    });
  });

  after(async () => {
    // Whatever the update started: installation mode from the private folder, the
    // program restarted from the install folder. Each by its PID.
    for (const pid of [...started, ...processes((exe) => exe.startsWith(work + path.sep))]) await endProcess(pid);
    if (g) await g.stop();
    if (fake) await fake.stop();
    if (work && !process.env.KARVELT_KEEP_TEMP) fs.rmSync(work, { recursive: true, force: true });
  });

  test(`check, update to ${NEXT || 'the next version'}, and the restarted program reports it`, async () => {
    assert.equal(NEXT, nextPatch(VERSION), 'build/next-version is one patch above this build');
    const wolfTime = fs.statSync(path.join(installDir, 'library', 'creatures', 'Wolf.md')).mtimeMs;
    const xShot = (name) => execFileSync(SNAP, [path.join(SCREENSHOT_DIR, name)], { env: { ...g.env } });
    const text = (sel) => g.exec('const e = document.querySelector(arguments[0]); return e ? e.textContent : null', [sel]);

    // Where the front page's controls are on the screen, for the restarted program,
    // which no driver reaches: its window is the same size on the same screen.
    const center = (sel) => g.exec(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
      return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]`, [sel]);
    const view = await g.exec('return [window.innerWidth, window.innerHeight]');
    const at = { settings: await center('#settings-button') };

    // Settings → Über.
    await g.click('#settings-button');
    at.about = await center('.settings-tab[data-section="about"]');
    await g.click('.settings-tab[data-section="about"]');
    await g.waitFor(async () => (await text('#about-version')) !== null, 10000, 'the About section');
    assert.match(await text('#about-version'), new RegExp(`\\b${VERSION.replace(/\./g, '\\.')}\\b`));
    await g.screenshot(path.join(SCREENSHOT_DIR, 'update-about-before.png'));

    // "Nach Updates suchen": the next version with its notes, as plain text.
    at.check = await center('#about-check-updates');
    const oldWindow = await screenWindow(g, g.proc.pid);
    await g.click('#about-check-updates');
    await g.waitFor(async () => (await text('#about-update-latest')) !== null, 10000, 'the check\'s answer');
    assert.equal(await text('#about-update-current'), `Installiert: ${VERSION}`);
    assert.equal(await text('#about-update-latest'), `Neueste Version: ${NEXT}`);
    assert.equal(await text('#about-update-notes'), NOTES);
    assert.equal(await g.exec('return document.querySelectorAll("#about-update-notes b").length'), 0);
    await g.screenshot(path.join(SCREENSHOT_DIR, 'update-about-offer.png'));

    // "Jetzt aktualisieren", the warning accepted.
    await g.click('#about-update-now');
    await g.waitFor(async () => (await text('.modal-confirm')) !== null, 5000, 'the warning');
    assert.match(await text('.modal-confirm'), /Nicht gespeicherte Änderungen gehen dabei verloren/);
    await g.click('#about-update-confirm');

    // The progress toast counts up until the program quits.
    const seen = [];
    let shot = false, most = 0;
    while (g.proc.exitCode === null && g.proc.signalCode === null) {
      let t = null;
      try {
        let shown;
        [t, shown] = await g.exec(`const e = document.querySelector('#update-progress .toast-text');
          return [e ? e.textContent : null, document.querySelectorAll('.toast:not(.toast-leaving)').length]`);
        most = Math.max(most, shown);
      } catch { break; }  // the window is gone
      if (t && seen.at(-1) !== t) seen.push(t);
      if (!shot && t && /\d+ ?%/.test(t) && !/100/.test(t)) {
        shot = true;
        try { await g.screenshot(path.join(SCREENSHOT_DIR, 'update-progress.png')); } catch { /* quitting */ }
      }
      for (const pid of processes((exe) => exe.startsWith(tmp + path.sep))) started.add(pid);
      await sleep(50);
    }
    assert.equal(most, 1, `one toast for the whole download: ${JSON.stringify(seen)}`);
    const percents = seen.map((s) => Number((/(\d+) ?%/.exec(s) || [])[1])).filter(Number.isFinite);
    assert.ok(percents.length >= 3, `the toast counted up: ${JSON.stringify(seen)}`);
    for (let i = 1; i < percents.length; i++) assert.ok(percents[i] >= percents[i - 1], JSON.stringify(seen));
    assert.equal((await g.exited).code, 0, 'the old program ends normally');
    assert.ok(g.lines.every((l) => !l.startsWith('[UPDATE] Fehler')), g.lines.join('\n'));

    // Installation mode copies, then starts the program from the install folder.
    const target = path.join(installDir, 'karvelt');
    let statusShot = false;
    const restarted = await until(async () => {
      for (const pid of processes((exe) => exe.startsWith(tmp + path.sep))) started.add(pid);
      if (!statusShot && await g.nativeWindowShown('Karvelt Update')) {
        statusShot = true;
        xShot('update-install-status.png');
      }
      const pids = processes((exe) => exe === target);
      return pids.length ? pids : null;
    }, { timeout: 40000, what: 'the program restarted from the install folder' });
    for (const pid of restarted) started.add(pid);
    assert.equal(restarted.length, 1, 'one program started');
    assert.deepEqual(fs.readFileSync(target), release.program, 'the new program in place');
    assert.deepEqual(fs.readFileSync(path.join(installDir, 'web_creator', 'index.html')), release.index);
    const items = ['library', ...ITEMS.filter((i) => i === 'karvelt' || fs.existsSync(path.join(ROOT, i)))];
    assert.deepEqual(fs.readdirSync(installDir).sort(), items.sort(), 'nothing staged or old left behind');
    const wolf = path.join(installDir, 'library', 'creatures', 'Wolf.md');
    assert.equal(fs.readFileSync(wolf, 'utf8'), WOLF);
    assert.equal(fs.statSync(wolf).mtimeMs, wolfTime, 'the library entry untouched');

    // The restarted program's page asks it for its version: a version it has not
    // seen before, which it notes in the settings.
    const settings = path.join(g.userDir, 'settings.json');
    // Generous: on a freshly set-up machine the restarted program's first window may
    // take long to come up.
    await until(() => readJson(settings)?.last_seen_version === NEXT,
                { timeout: 90000, what: `last_seen_version ${NEXT} from the restarted program` });

    assert.ok(statusShot, 'installation mode showed its status window');
    await until(() => processes((exe) => exe.startsWith(tmp + path.sep)).length === 0,
                { timeout: 10000, what: 'installation mode to end' });

    // The restarted window on the X screen: Settings → Über by mouse, and a check.
    const win = await screenWindow(g, restarted[0]);
    assert.deepEqual([win.width, win.height], [oldWindow.width, oldWindow.height], 'the same window size');
    const top = oldWindow.height - view[1];  // the title bar above the page
    const clickAt = async ([x, y]) => {
      await g.xdo('mousemove', '--sync', String(win.x + x), String(win.y + top + y));
      await g.xdo('click', '1');
      await sleep(800);
    };
    const checks = async () => (await fake.requests()).filter((r) => r.path === '/updates/latest.json').length;
    const before = await checks();
    await clickAt(at.settings);
    await clickAt(at.about);
    xShot('update-restarted-about.png');
    await clickAt(at.check);
    await until(async () => (await checks()) === before + 1,
                { timeout: 10000, what: 'the restarted program\'s check' });
    await sleep(800);
    xShot('update-restarted-check.png');
  });
});
