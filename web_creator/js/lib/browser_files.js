// File dialogs in a browser. The desktop window has native open and save dialogs
// behind the bridge operations that need one; a browser page over the headless host
// has none (the host answers every dialog as cancelled unless a test scripts it), so
// there the page uses the browser's own file input and download instead:
//   load_entity, load_markdown_files, load_viewer_session   → a file input
//   save_screenshot, save_token, save_session_log,
//   save_viewer_session                                      → a download
//   export_library_zip                                       → {success: false, error: "browser"}
// (the archive is written by the back end, which a browser cannot hand a place to).
//
// The host says whether it has dialogs on GET /host ({"dialogs": "scripted" | "none"});
// "?dialogs=browser" in the page's address chooses the browser's way regardless.
// pageDialog(op, args) answers a Promise of the operation's result, or undefined
// when the operation goes to the back end.

let hostDialogs = null;          // 'native' | 'scripted' | 'none'
let hostReady = null;

function forced() {
  try { return new URLSearchParams(location.search).get('dialogs') === 'browser'; } catch { return false; }
}

export function initHostDialogs(transport) {
  if (hostReady) return hostReady;
  if (transport === 'native') {
    hostDialogs = 'native';
    hostReady = Promise.resolve(hostDialogs);
  } else {
    hostReady = fetch('/host', { credentials: 'same-origin' })
      .then((r) => (r.ok ? r.json() : null))
      .then((info) => { hostDialogs = info && typeof info.dialogs === 'string' ? info.dialogs : 'none'; return hostDialogs; })
      .catch(() => { hostDialogs = 'none'; return hostDialogs; });
  }
  return hostReady;
}

// Whether the page opens and saves files itself. Until the host has answered, a
// browser page assumes it has no dialogs.
export function usesBrowserFiles(transport) {
  if (transport === 'native') return false;
  if (forced()) return true;
  return hostDialogs !== 'scripted' && hostDialogs !== 'native';
}

// Opens the browser's file chooser; answers the chosen files' {name, text}, or null
// when the user cancels. Must be called while the user's click still counts.
export function pickFiles({ accept = '', multiple = false } = {}) {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.multiple = multiple;
    input.hidden = true;
    input.dataset.karveltPicker = '';
    let settled = false;
    const done = (value) => {
      if (settled) return;
      settled = true;
      input.remove();
      resolve(value);
    };
    input.addEventListener('cancel', () => done(null));
    input.addEventListener('change', async () => {
      const files = [...(input.files || [])];
      if (!files.length) { done(null); return; }
      try {
        done(await Promise.all(files.map(async (f) => ({ name: f.name, text: await f.text() }))));
      } catch {
        done(null);
      }
    });
    document.body.append(input);
    input.click();
  });
}

function dataUrlToBlob(text, fallbackType) {
  const s = String(text ?? '');
  const comma = s.indexOf(',');
  const header = comma >= 0 ? s.slice(0, comma) : '';
  const b64 = comma >= 0 ? s.slice(comma + 1) : s;
  const type = /^data:([^;,]+)/.exec(header)?.[1] || fallbackType;
  const bin = atob(b64.replace(/[^A-Za-z0-9+/=]/g, ''));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type });
}

// Hands `blob` to the browser as a download named `name`.
export function download(name, blob) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
  return true;
}

function withEnding(name, ending, fallback) {
  const s = String(name ?? '').replace(/[<>:"/\\|?*\u0000-\u001f]/g, '').replace(/^[.\s]+/, '').trim() || fallback;
  return s.toLowerCase().endsWith(ending) ? s : s + ending;
}

function parseJson(text) {
  try {
    const v = JSON.parse(text);
    return v === undefined ? null : v;
  } catch {
    return null;
  }
}

const OPS = {
  async load_entity() {
    const files = await pickFiles({ accept: '.json,application/json' });
    return files ? parseJson(files[0].text) : null;
  },
  async load_viewer_session() {
    const files = await pickFiles({ accept: '.json,application/json' });
    return files ? parseJson(files[0].text) : null;
  },
  async load_markdown_files() {
    const files = await pickFiles({ accept: '.md,.markdown,text/markdown', multiple: true });
    if (!files) return null;
    return files.map((f) => ({ name: f.name.replace(/\.md$/i, ''), content: f.text, path: '' }));
  },
  save_screenshot(b64, filename = 'Karvelt_Export.png') {
    return download(withEnding(filename, '.png', 'Karvelt_Export'), dataUrlToBlob(b64, 'image/png'));
  },
  save_token(b64, name) {
    return download(withEnding(name, '.png', 'token'), dataUrlToBlob(b64, 'image/png'));
  },
  save_session_log(content, filename) {
    return download(withEnding(filename, '.txt', 'Session_Log'), new Blob([String(content ?? '')], { type: 'text/plain;charset=utf-8' }));
  },
  save_viewer_session(data) {
    return download('Karvelt_Session.json', new Blob([JSON.stringify(data ?? null, null, 2)], { type: 'application/json' }));
  },
  async export_library_zip() {
    return { success: false, error: 'browser' };
  },
};

export function pageDialog(op, args, transport) {
  if (!Object.prototype.hasOwnProperty.call(OPS, op) || !usesBrowserFiles(transport)) return undefined;
  try {
    return Promise.resolve(OPS[op](...args));
  } catch (err) {
    return Promise.reject(err);
  }
}
