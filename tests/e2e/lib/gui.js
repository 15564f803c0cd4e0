// Drives the real desktop program (WebKitGTK windows) through Debian's
// WebKitWebDriver: an Xvfb display and a D-Bus session bus of its own, a bundle
// folder with every user file in a temporary folder, and the program started with
// --automation, so the driver's session (attached through WebKit's inspector server,
// `WebKitWebDriver --target`) is the real main window.
//
//   describe('...', { skip: guiSkip('GUI tests') }, ...)  // skip only off CI
//   const g = await Gui.start({ env: {...} });
//   await g.bridge('get_version');             // through the page's native bridge
//   await g.stop();
//
// Every process started here is stopped by its own id in stop().
import { execFile, spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { makeStandins } from './standins.js';
import { BINARY, ROOT, tempDir } from './karvelt.js';

const DRIVER = 'WebKitWebDriver';

function onPath(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).status === 0;
}

// Null when native windows can be worked by keyboard here (xdotool), else why not.
export function keyboardUnavailable() {
  return onPath('xdotool') ? null : 'xdotool missing (Debian package xdotool)';
}

// Null when the GUI tests can run here, else why not.
export function guiUnavailable() {
  if (!fs.existsSync(BINARY)) return `no program at ${BINARY}`;
  if (!onPath(DRIVER)) return 'WebKitWebDriver missing (Debian package webkit2gtk-driver)';
  if (!onPath('dbus-daemon')) return 'dbus-daemon missing (Debian package dbus)';
  if (!onPath('Xvfb') && !process.env.DISPLAY) return 'no DISPLAY and no Xvfb (Debian package xvfb)';
  return null;
}

// Under CI (CI set, and not "0" or "false") the set-up has installed every tool the
// desktop tests use, so a missing one is a broken install, not a reason to skip.
const ciValue = String(process.env.CI || '').toLowerCase();
export const TOOLS_REQUIRED = ciValue !== '' && ciValue !== '0' && ciValue !== 'false';

// The `skip` option of a desktop suite: false when it can run here. Otherwise the
// reason: printed and skipped on a developer's machine; under CI a failing test of
// its own that names what is missing.
export function guiSkip(what, { keyboard = false } = {}) {
  const reason = guiUnavailable() || (keyboard ? keyboardUnavailable() : null);
  if (!reason) return false;
  if (TOOLS_REQUIRED) {
    test(`${what}: the desktop tools are installed`, () => {
      throw new Error(`${reason}: under CI the set-up has installed every desktop tool, so this is a broken install`);
    });
  } else {
    console.log(`# ${what} skipped: ${reason}`);
  }
  return reason;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function waitExit(proc, ms) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve(false), ms);
    proc.once('exit', () => { clearTimeout(t); resolve(true); });
  });
}

async function stopProcess(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  proc.kill('SIGTERM');
  if (!(await waitExit(proc, 5000))) {
    proc.kill('SIGKILL');
    await waitExit(proc, 2000);
  }
}

// Reads one line from a child's extra pipe (Xvfb -displayfd, dbus --print-address).
function firstLine(stream, what, ms = 10000) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const t = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
    stream.on('data', (d) => {
      buf += String(d);
      const nl = buf.indexOf('\n');
      if (nl >= 0) { clearTimeout(t); resolve(buf.slice(0, nl).trim()); }
    });
    stream.on('end', () => { clearTimeout(t); reject(new Error(`${what}: stream closed`)); });
  });
}

// The bundle's web_creator: the source tree's pages, linked entry by entry, and a
// small stand-in front page while the tree has none yet.
function linkPages(bundle) {
  const src = path.join(ROOT, 'web_creator');
  const dst = path.join(bundle, 'web_creator');
  fs.mkdirSync(dst, { recursive: true });
  for (const name of fs.existsSync(src) ? fs.readdirSync(src) : [])
    fs.symlinkSync(path.join(src, name), path.join(dst, name));
  if (!fs.existsSync(path.join(dst, 'index.html')))
    fs.writeFileSync(path.join(dst, 'index.html'),
      '<!doctype html><meta charset="utf-8"><title>Karvelt</title>' +
      '<body style="background:#1a1610;color:#e0d6c3"><h1>Karvelt 🐉</h1></body>');
  if (!fs.existsSync(path.join(dst, 'viewer.html')))
    fs.writeFileSync(path.join(dst, 'viewer.html'),
      '<!doctype html><meta charset="utf-8"><title>Karvelt Viewer</title><body>viewer</body>');
}

export class Gui {
  static async start(options = {}) {
    // A free port is found by binding and closing it, so a test running beside this
    // one may take the inspector's port before the program binds it: then the whole
    // start is tried again on new ports.
    for (let attempt = 1; ; ++attempt) {
      const g = new Gui();
      try {
        await g._start(options);
        return g;
      } catch (e) {
        await g.stop();
        if (!e.portTaken || attempt >= 3) throw e;
      }
    }
  }

  // `cwd`: the program's working folder, where it looks for library/models (default:
  // the temporary folder, never the checkout); `screen`: the virtual screen's size,
  // "WIDTHxHEIGHT" (default 1600x1000); `bundle`: a callback (dir) => folder naming a
  // bundle the test has made itself (default: the build's program beside links to the
  // source tree's pages); `userFiles`: {relative path in APPDATA/Karvelt: content}.
  async _start({ env = {}, args = [], cwd, screen = '1600x1000', bundle, userFiles = {} } = {}) {
    this.dir = tempDir('karvelt-gui-');
    this.appdata = path.join(this.dir, 'appdata');
    this.userDir = path.join(this.appdata, 'Karvelt');
    this.library = path.join(this.dir, 'library');
    for (const [rel, content] of Object.entries(userFiles)) {
      fs.mkdirSync(path.dirname(path.join(this.userDir, rel)), { recursive: true });
      fs.writeFileSync(path.join(this.userDir, rel), content);
    }
    if (bundle) {
      this.bundle = await bundle(this.dir);
      this.exe = path.join(this.bundle, 'karvelt');
    } else {
      this.bundle = path.join(this.dir, 'bundle');
      fs.mkdirSync(this.bundle, { recursive: true });
      this.exe = path.join(this.bundle, 'karvelt');
      try { fs.linkSync(BINARY, this.exe); } catch { fs.copyFileSync(BINARY, this.exe); fs.chmodSync(this.exe, 0o755); }
      if (fs.existsSync(path.join(ROOT, 'templates')))
        fs.symlinkSync(path.join(ROOT, 'templates'), path.join(this.bundle, 'templates'));
      linkPages(this.bundle);
    }

    const display = await this._startDisplay(screen);
    this.display = display;
    const bus = await this._startBus();
    const inspectorPort = await freePort();
    this.standins = makeStandins(this.dir);
    this.env = {
      ...process.env,
      DISPLAY: display,
      DBUS_SESSION_BUS_ADDRESS: bus,
      NO_AT_BRIDGE: '1',  // no accessibility bus: quicker start, fewer stray daemons
      APPDATA: this.appdata,
      HOME: path.join(this.dir, 'home'),
      KARVELT_LIBRARY_DIR: this.library,
      KARVELT_SERVICE_URL: 'http://127.0.0.1:9',  // nothing listens: no test reaches outside
      GROQ_BASE_URL: 'http://127.0.0.1:9',
      OLLAMA_HOST: '127.0.0.1:9',
      KARVELT_ENGINE_THREADS: '2',
      ...env,
    };
    // Stand-ins for pkill and ollama first on PATH: the exit stops Ollama by name.
    this.env.PATH = `${this.standins.bin}${path.delimiter}${env.PATH ?? process.env.PATH ?? ''}`;
    for (const [k, v] of Object.entries(this.env)) if (v === undefined || v === null) delete this.env[k];

    // The program is started here, not by the driver, so its exit status and output
    // are the test's own and a new session can attach to it after a page crash. The
    // driver reaches it through WebKit's inspector server on a loopback port.
    this.lines = [];
    this.errs = [];
    this.cwd = cwd || this.dir;
    this.proc = spawn(this.exe, ['--automation', ...args], {
      cwd: this.cwd,
      env: { ...this.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => this.lines.push(l));
    this.proc.stderr.on('data', (d) => this.errs.push(String(d)));

    this.port = await freePort();
    this.driver = spawn(DRIVER, [`--port=${this.port}`, `--target=127.0.0.1:${inspectorPort}`],
      { env: this.env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.driverErr = [];
    this.driver.stderr.on('data', (d) => this.driverErr.push(String(d)));
    await this._waitForDriver();
    await this.connect();
  }

  // A new WebDriver session on the running program's main window.
  async connect() {
    if (this.session) {
      try { await this.wd('DELETE', `/session/${this.session}`); } catch { /* gone */ }
      this.session = null;
    }
    let res;
    await this.waitFor(async () => {
      if (this.errs.join('').includes('Failed to start remote inspector server'))
        throw Object.assign(new Error('the inspector port was taken'), { fatal: true, portTaken: true });
      for (const [name, p] of [['program', this.proc], ['WebKitWebDriver', this.driver]])
        if (p.exitCode !== null || p.signalCode !== null)
          throw Object.assign(new Error(`${name} has exited (${p.exitCode ?? p.signalCode})`),
            { fatal: true, portTaken: name === 'WebKitWebDriver' });  // its port may have been taken
      res = await this.wd('POST', '/session', { capabilities: { alwaysMatch: { timeouts: { script: 15000 } } } });
      return res.value && res.value.sessionId;
    }, 20000, 'a WebDriver session');
    this.session = res.value.sessionId;
    await this.waitFor(async () => (await this.exec('return document.readyState')) === 'complete', 15000, 'page loaded');
  }

  async _startDisplay(screen) {
    if (!onPath('Xvfb')) return process.env.DISPLAY;
    // -displayfd: Xvfb takes the first free display number itself and names it.
    this.xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    this.xvfb.stderr.on('data', () => {});
    return ':' + await firstLine(this.xvfb.stdio[3], 'Xvfb display number');
  }

  async _startBus() {
    this.bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    this.bus.stderr.on('data', () => {});
    return firstLine(this.bus.stdout, 'D-Bus session address');
  }

  async _waitForDriver() {
    const end = Date.now() + 10000;
    while (Date.now() < end) {
      try {
        const r = await fetch(`http://127.0.0.1:${this.port}/status`);
        if (r.ok) return;
      } catch { /* not listening yet */ }
      await sleep(50);
    }
    throw new Error('WebKitWebDriver did not answer: ' + this.driverErr.join(''));
  }

  // A WebDriver request: the answer's JSON with its HTTP status as `status`.
  async wd(method, pathname, body) {
    const res = await fetch(`http://127.0.0.1:${this.port}${pathname}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, ...(await res.json()) };
  }

  async _command(method, pathname, body) {
    const res = await this.wd(method, `/session/${this.session}${pathname}`, body);
    if (res.status !== 200) {
      const v = res.value || {};
      const e = new Error(`WebDriver ${pathname}: ${res.status} ${v.error}: ${v.message}`);
      e.webdriver = v.error;
      throw e;
    }
    return res.value;
  }

  // Runs a function body in the page; answers its return value.
  exec(script, args = []) { return this._command('POST', '/execute/sync', { script, args }); }

  // Runs a function body in the page that answers through its last argument.
  execAsync(script, args = []) { return this._command('POST', '/execute/async', { script, args }); }

  // One call through the page's native bridge. The window answers every call with
  // the envelope {"id", "status", "body"}: {ok, status, text, value} for 200 (text:
  // the body as JSON text, member order kept), else {ok: false, status, error}.
  // `raw` sends the message as given instead of JSON text.
  async rawBridge(message, { raw = false } = {}) {
    return this.execAsync(`
      const [message, raw, done] = arguments;
      let sent;
      try {
        sent = window.webkit.messageHandlers.karvelt.postMessage(raw ? message : JSON.stringify(message));
      } catch (e) { done({ ok: false, error: String(e && e.message || e), thrown: true }); return; }
      sent.then((reply) => {
        let env;
        try { env = JSON.parse(reply); } catch { done({ ok: false, error: 'not an envelope: ' + reply }); return; }
        if (env.status === 200) done({ ok: true, status: 200, text: JSON.stringify(env.body), value: env.body });
        else done({ ok: false, status: env.status, error: env.body && env.body.error });
      }, (e) => done({ ok: false, error: String(e && e.message || e) }));`, [message, raw]);
  }

  async bridge(op, ...args) {
    const r = await this.rawBridge({ op, args });
    if (!r.ok) throw new Error(`${op}: ${r.error}`);
    return r.value;
  }

  async screenshot(file) {
    // Without a GPU the program paints without compositing, and WebKit's screenshot
    // then waits for the next paint: a passing, all but transparent pixel brings one.
    await this.exec(`const d = document.createElement('div');
      d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;' +
        'background:rgba(0,0,0,0.01);pointer-events:none;z-index:2147483647';
      document.documentElement.appendChild(d);
      setTimeout(() => d.remove(), 1000);
      return true`);
    const b64 = await this._command('GET', '/screenshot');
    const bytes = Buffer.from(b64, 'base64');
    fs.writeFileSync(file, bytes);
    return bytes;
  }

  // A mouse click on the first element matching the CSS selector, as the driver
  // performs it (scrolled into view, refused when something covers the element).
  async click(selector) {
    const found = await this._command('POST', '/element', { using: 'css selector', value: selector });
    const id = Object.values(found)[0];
    await this._command('POST', `/element/${id}/click`, {});
  }

  async handles() { return this._command('GET', '/window/handles'); }

  async switchTo(handle) { await this._command('POST', '/window', { handle }); }

  // Makes the window whose page names itself `windowId` current (waits for it).
  async switchToWindow(windowId, ms = 10000) {
    await this.waitFor(async () => {
      for (const h of await this.handles()) {
        await this.switchTo(h);
        if ((await this.exec('return window.__KARVELT_WINDOW__')) === windowId) return true;
      }
      return false;
    }, ms, `window ${windowId}`);
  }

  // Asks the driver to close the current window: the web view's close request, which
  // the program answers with the same closing event as the title bar's button. The
  // request answers at once; whether the window goes is up to the program. WebKit's
  // driver then has no current window and cannot switch back to one: call connect()
  // before the next command for a window that stayed open.
  async closeWindow() {
    try {
      await this._command('DELETE', '/window');
    } catch (e) {
      if (e.webdriver !== 'no such window') throw e;
    }
  }

  // xdotool on the test's display; answers its output.
  xdo(...args) {
    return new Promise((resolve, reject) => {
      execFile('xdotool', args, { env: { ...this.env }, timeout: 15000, encoding: 'utf8' }, (err, out, errOut) => {
        if (err) reject(new Error(`xdotool ${args.join(' ')}: ${err.message} ${errOut}`));
        else resolve(out.trim());
      });
    });
  }

  // Waits for the native window titled exactly `title`, gives it the keyboard and
  // answers its X window id.
  async nativeWindow(title) {
    const escaped = title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const id = (await this.xdo('search', '--sync', '--onlyvisible', '--name', `^${escaped}$`)).split('\n')[0];
    await this.xdo('windowfocus', '--sync', id);
    await sleep(250);  // a chooser that has just appeared drops early keys
    return id;
  }

  // Whether a native window titled exactly `title` is shown now.
  async nativeWindowShown(title) {
    const escaped = title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    try {
      return (await this.xdo('search', '--onlyvisible', '--name', `^${escaped}$`)) !== '';
    } catch {
      return false;  // xdotool fails when nothing matches
    }
  }

  // Keys and text into the window that has the keyboard: "key:<name>" presses a key
  // (xdotool key), "wait:<ms>" pauses, anything else is typed.
  async keys(...items) {
    for (const item of items) {
      if (item.startsWith('key:')) await this.xdo('key', '--clearmodifiers', item.slice(4));
      else if (item.startsWith('wait:')) await sleep(Number(item.slice(5)));
      else await this.xdo('type', '--delay', '2', item);
    }
  }

  // Types a full path into a file chooser's name or location field and accepts it.
  // The chooser completes names inline (selected text after the cursor) once it has
  // read the folder; Delete drops such a completion, so the path stays as typed.
  async typePath(file, { location = false } = {}) {
    // A dialog that has just been mapped may not take keys yet (its widgets are still
    // being realised), and the location entry opens a moment after ctrl+L: both
    // waits leave room for a busy machine.
    await this.keys('wait:500', location ? 'key:ctrl+l' : 'key:ctrl+a', 'wait:600', file, 'wait:300', 'key:Delete', 'key:Return');
  }

  // The program's exit status once it has ended (null while it runs).
  exitStatus() { return this.proc.exitCode; }

  async waitForExit(ms = 10000) {
    await this.waitFor(() => this.proc.exitCode !== null || this.proc.signalCode !== null, ms, 'program exit');
    return this.proc.exitCode;
  }

  async waitFor(check, ms, what) {
    const end = Date.now() + ms;
    let last;
    for (;;) {
      try {
        if (await check()) return;
      } catch (e) {
        if (e.fatal) throw e;
        last = e;
      }
      if (Date.now() > end)
        throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}\n` +
          `${this.lines.join('\n')}\n${(this.errs || []).join('')}`);
      await sleep(50);
    }
  }

  async waitForLine(re, ms = 10000) {
    await this.waitFor(() => this.lines.some((l) => re.test(l)), ms, `a line matching ${re}`);
    return this.lines.find((l) => re.test(l));
  }

  async stop() {
    if (this.session && this.driver && this.driver.exitCode === null) {
      try { await this.wd('DELETE', `/session/${this.session}`); } catch { /* driver gone */ }
    }
    await stopProcess(this.driver);
    await stopProcess(this.proc);
    await stopProcess(this.bus);
    await stopProcess(this.xvfb);
    if (this.dir && !process.env.KARVELT_KEEP_TEMP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
