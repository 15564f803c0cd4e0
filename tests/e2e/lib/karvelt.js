// Test harness: starts the real program headless in a bundle folder of its own
// (so it counts as installed and keeps every user file inside a temporary folder),
// talks to it over the HTTP bridge, and stops it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { makeStandins } from './standins.js';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD_DIR = process.env.KARVELT_BUILD_DIR || path.join(ROOT, 'build');
export const BINARY = path.join(BUILD_DIR, 'karvelt');
// The program's version as package.json states it; a test holds it equal to CMake's
// project(VERSION), which the build compiles in.
export const VERSION = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8')).version;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it answers something truthy; answers that value.
export async function until(fn, { timeout = 8000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Folders made by tempDir() go when the test file's process ends, whether or not
// its test removed them (KARVELT_KEEP_TEMP keeps them for a look afterwards).
const madeDirs = [];
process.on('exit', () => {
  if (process.env.KARVELT_KEEP_TEMP) return;
  for (const dir of madeDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch {
      // A program still writing into it; the system's cleaning of /tmp takes the rest.
    }
  }
});

export function tempDir(prefix = 'karvelt-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// A bundle: the executable beside links to the read-only resources.
export function makeBundle(dir, { withViewerHtml = false } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const exe = path.join(dir, 'karvelt');
  try { fs.linkSync(BINARY, exe); } catch { fs.copyFileSync(BINARY, exe); fs.chmodSync(exe, 0o755); }
  fs.symlinkSync(path.join(ROOT, 'web_creator'), path.join(dir, 'web_creator'));
  for (const folder of ['templates', 'assets'])
    if (fs.existsSync(path.join(ROOT, folder))) fs.symlinkSync(path.join(ROOT, folder), path.join(dir, folder));
  if (withViewerHtml) fs.writeFileSync(path.join(dir, 'Viewer.html'), '<!doctype html><title>Viewer</title>');
  return exe;
}

export class Karvelt {
  // options: env (extra variables), args (extra arguments), testHooks (default true),
  // bundle options, userFiles: {relative path in APPDATA/Karvelt: content or
  // {content, mode}},
  // standins: options of makeStandins (`pkill` and `ollama` first on PATH, always)
  static async start(options = {}) {
    const k = new Karvelt();
    await k._start(options);
    return k;
  }

  // `cwd`: the program's working folder, where it looks for library/models (default:
  // the temporary folder, never the checkout).
  async _start({ env = {}, args = [], testHooks = true, withViewerHtml = false, userFiles = {},
                 libraryDir, home, standins = {}, cwd } = {}) {
    this.dir = tempDir();
    this.cwd = cwd || this.dir;
    this.appdata = path.join(this.dir, 'appdata');
    this.userDir = path.join(this.appdata, 'Karvelt');
    this.library = libraryDir || path.join(this.dir, 'library');
    this.bundle = path.join(this.dir, 'bundle');
    this.exe = makeBundle(this.bundle, { withViewerHtml });
    for (const [rel, content] of Object.entries(userFiles)) {
      const p = path.join(this.userDir, rel);
      fs.mkdirSync(path.dirname(p), { recursive: true });
      // A value {content, mode} gives the file a mode (an executable, say).
      const isSpec = content && typeof content === 'object' && !Buffer.isBuffer(content);
      fs.writeFileSync(p, isSpec ? content.content : content);
      if (isSpec && content.mode) fs.chmodSync(p, content.mode);
    }
    this.standins = makeStandins(this.dir, standins);
    const childEnv = {
      ...process.env,
      APPDATA: this.appdata,
      HOME: home || path.join(this.dir, 'home'),
      KARVELT_LIBRARY_DIR: this.library,
      KARVELT_SERVICE_URL: 'http://127.0.0.1:9',  // nothing listens: no test reaches outside
      GROQ_BASE_URL: 'http://127.0.0.1:9',
      OLLAMA_HOST: '127.0.0.1:9',
      // Test programs run side by side; the small test model needs no more threads.
      KARVELT_ENGINE_THREADS: '2',
      ...env,
    };
    // The stand-ins stay first also on a PATH the test gives.
    childEnv.PATH = standins.onlyStandins ? this.standins.bin
      : `${this.standins.bin}${path.delimiter}${env.PATH ?? process.env.PATH ?? ''}`;
    for (const [k, v] of Object.entries(childEnv)) if (v === undefined || v === null) delete childEnv[k];
    const argv = ['--headless', ...(testHooks ? ['--test-hooks'] : []), ...args];
    this.proc = spawn(this.exe, argv, { cwd: this.cwd, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    this.lines = [];
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    const rl = readline.createInterface({ input: this.proc.stdout });
    const errs = [];
    this.proc.stderr.on('data', (d) => errs.push(String(d)));
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no KARVELT_BRIDGE line: ' + this.lines.join('\n') + errs.join(''))), 20000);
      rl.on('line', (line) => {
        this.lines.push(line);
        const m = /^KARVELT_BRIDGE (\S+) (\S+)$/.exec(line);
        if (m) { this.url = m[1]; this.token = m[2]; clearTimeout(timer); resolve(); }
      });
      this.exited.then(({ code }) => { clearTimeout(timer); reject(new Error(`exited ${code}: ${this.lines.join('\n')}${errs.join('')}`)); });
    });
  }

  headers(extra = {}) { return { 'X-Karvelt-Token': this.token, ...extra }; }

  // Raw bridge call: {status, body}
  async rawCall(windowId, op, args = []) {
    const res = await fetch(`${this.url}/bridge/${windowId}/${op}`, {
      method: 'POST', headers: this.headers({ 'Content-Type': 'application/json' }), body: JSON.stringify(args),
    });
    const text = await res.text();
    let body; try { body = JSON.parse(text); } catch { body = text; }
    return { status: res.status, body };
  }

  // Bridge call that must succeed; answers the operation's result.
  async call(op, ...args) { return this.callIn('main', op, ...args); }
  async callIn(windowId, op, ...args) {
    const { status, body } = await this.rawCall(windowId, op, args);
    if (status !== 200) throw new Error(`${op} -> ${status} ${JSON.stringify(body)}`);
    return body;
  }

  async get(pathname) {
    const res = await fetch(this.url + pathname, { headers: this.headers() });
    const text = await res.text();
    let body; try { body = JSON.parse(text); } catch { body = text; }
    return { status: res.status, body };
  }
  async post(pathname, body) {
    const res = await fetch(this.url + pathname, {
      method: 'POST', headers: this.headers({ 'Content-Type': 'application/json' }),
      body: body === undefined ? '' : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed; try { parsed = JSON.parse(text); } catch { parsed = text; }
    return { status: res.status, body: parsed };
  }

  async windows() { return (await this.get('/test/windows')).body; }
  async window(id) { return (await this.windows()).find((w) => w.id === id); }
  async closeWindow(id) { return (await this.post(`/test/windows/${id}/close`)).body; }
  async queueDialogs(items) { return this.post('/test/dialogs', items); }
  async dialogs() { return (await this.get('/test/dialogs')).body; }

  // The address a browser opens for a window's page (cookie handed over by ?token=).
  pageUrl(windowId = 'main') {
    const page = windowId === 'main' ? 'index.html' : 'viewer.html';
    const frag = windowId === 'popout' ? '#popout' : '';
    return `${this.url}/web_creator/${page}?token=${this.token}&window=${windowId}${frag}`;
  }

  // Waits until a log line matches; answers it.
  async waitForLine(re, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const hit = this.lines.find((l) => re.test(l));
      if (hit) return hit;
      if (Date.now() > end) throw new Error(`no line matching ${re}: ${this.lines.join('\n')}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const t = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(t);
    }
    if (!process.env.KARVELT_KEEP_TEMP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
