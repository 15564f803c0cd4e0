// The one way from a page to the back end: `api.some_op(a, b)` answers a Promise of
// the operation's JSON result; a call that fails rejects with a BridgeError carrying
// the back end's message, `op` and `status` (422 malformed call, 404 unknown window or
// operation, 500 the back end failed, 503 too many calls waiting: `busy` is set and
// the call may simply be tried again), the same on both transports.
//
// Two transports, chosen once when the module loads:
// - native: the desktop window's script message handler `karvelt`. Each call goes as
//   one JSON string {op, args} and the reply is a JSON string, because object
//   messages lose their member order on the way and stored records rely on it.
// - http: the headless host. POST /bridge/<window>/<op> with the arguments as a JSON
//   array. The host hands its token over as an HttpOnly cookie (same origin); a token
//   in the address fragment (#token=...) is sent as X-Karvelt-Token as well. Scripts
//   the back end evaluates in this window (quit request, popout tabs, update
//   progress, lobby notifications) arrive on /events/<window> and run here, so the
//   page behaves in a browser as in the desktop window.
//
// Trailing undefined arguments are dropped so the operation's defaults apply.
//
// Operations that show a file dialog are answered by the page itself where the host
// has no dialogs (a browser over the headless host): lib/browser_files.js.

import { initHostDialogs, pageDialog } from './lib/browser_files.js';

export class BridgeError extends Error {
  constructor(message, { op, status } = {}) {
    super(message);
    this.name = 'BridgeError';
    this.op = op;
    if (status !== undefined) this.status = status;
  }
}

const TOKEN_KEY = 'karvelt_token';
const nativeHandler = globalThis.window?.webkit?.messageHandlers?.karvelt;

function parseFragment(hash) {
  const flags = new Set();
  const values = new Map();
  for (const part of String(hash || '').replace(/^#/, '').split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    if (eq < 0) flags.add(decodeURIComponent(part));
    else values.set(decodeURIComponent(part.slice(0, eq)), decodeURIComponent(part.slice(eq + 1)));
  }
  return { flags, values };
}

const fragment = parseFragment(location.hash);
export const isPopout = fragment.flags.has('popout');

function pageKind() {
  const declared = document.documentElement.dataset.karveltPage;
  if (declared) return declared;
  return /viewer\.html$/i.test(location.pathname) ? 'viewer' : 'main';
}

function resolveWindowId() {
  if (nativeHandler && typeof window.__KARVELT_WINDOW__ === 'string' && window.__KARVELT_WINDOW__)
    return window.__KARVELT_WINDOW__;
  const fromQuery = new URLSearchParams(location.search).get('window');
  if (fromQuery) return fromQuery;
  if (isPopout) return 'popout';
  return pageKind() === 'viewer' ? 'viewer-1' : 'main';
}

// The token travels in the fragment only when the cookie cannot be used; it is taken
// out of the address bar at once and kept for this tab's reloads.
function resolveToken() {
  let token = fragment.values.get('token') || '';
  try {
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
    else token = sessionStorage.getItem(TOKEN_KEY) || '';
  } catch { /* storage may be off; the cookie still works */ }
  if (fragment.values.has('token')) {
    const rest = location.hash.replace(/^#/, '').split('&').filter((p) => !p.startsWith('token=')).join('&');
    history.replaceState(history.state, '', location.pathname + location.search + (rest ? '#' + rest : ''));
  }
  return token;
}

export const transport = nativeHandler ? 'native' : 'http';
export const windowId = resolveWindowId();
const token = transport === 'http' ? resolveToken() : '';

function trimArgs(args) {
  const out = Array.from(args);
  while (out.length && out[out.length - 1] === undefined) out.pop();
  return out;
}

// Both transports settle a call the same way: status 200 resolves with the body, any
// other status rejects with the body's error text and the status.
function settleReply(op, status, body) {
  if (status === 200) return body;
  if (status === 503) {
    // The back end runs a bounded number of calls; this one was not started.
    const err = new BridgeError(`${op}: the back end is busy (too many calls at once); please try again in a moment`,
      { op, status });
    err.busy = true;
    throw err;
  }
  const message = body && typeof body.error === 'string' ? body.error : `HTTP ${status}`;
  throw new BridgeError(message, { op, status });
}

// The desktop window answers every call with the envelope {"id", "status", "body"}.
async function callNative(op, args) {
  let reply;
  try {
    reply = await nativeHandler.postMessage(JSON.stringify({ op, args }));
  } catch (err) {
    throw new BridgeError(err && err.message ? err.message : String(err), { op });
  }
  let envelope;
  try {
    envelope = typeof reply === 'string' ? JSON.parse(reply) : null;
  } catch {
    envelope = null;
  }
  if (!envelope || typeof envelope.status !== 'number') throw new BridgeError(`${op}: invalid answer`, { op });
  return settleReply(op, envelope.status, envelope.body);
}

// The headless host also speaks the bridge over one WebSocket, which spares every
// call a whole HTTP request. Until the socket is open, or once it has closed, calls
// go by POST. A call whose socket closes before its answer fails rather than being
// sent again, since it may already have done its work.
let socket = null;
let nextCallId = 1;
const pendingCalls = new Map();

function openBridgeSocket() {
  if (transport !== 'http' || typeof WebSocket === 'undefined') return;
  // ?bridge=post keeps every call a request of its own (tests that watch requests).
  if (new URLSearchParams(location.search).get('bridge') === 'post') return;
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const query = token ? `?token=${encodeURIComponent(token)}` : '';
  let ws;
  try {
    ws = new WebSocket(`${scheme}//${location.host}/bridge/${encodeURIComponent(windowId)}${query}`);
  } catch {
    return;
  }
  ws.addEventListener('open', () => { socket = ws; });
  ws.addEventListener('message', (event) => {
    let reply;
    try {
      reply = JSON.parse(event.data);
    } catch {
      return;
    }
    const settle = pendingCalls.get(reply && reply.id);
    if (!settle) return;
    pendingCalls.delete(reply.id);
    settle(reply);
  });
  ws.addEventListener('close', () => {
    if (socket === ws) socket = null;
    for (const settle of pendingCalls.values()) settle(null);
    pendingCalls.clear();
  });
}

function callSocket(op, args) {
  const id = nextCallId++;
  return new Promise((resolve, reject) => {
    pendingCalls.set(id, (reply) => {
      if (!reply) {
        reject(new BridgeError(`${op}: connection lost`, { op }));
        return;
      }
      try {
        resolve(settleReply(op, reply.status, reply.body));
      } catch (err) {
        reject(err);
      }
    });
    socket.send(JSON.stringify({ id, op, args }));
  });
}

async function callHttp(op, args) {
  if (socket && socket.readyState === WebSocket.OPEN) return callSocket(op, args);
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers['X-Karvelt-Token'] = token;
  let res;
  try {
    res = await fetch(`/bridge/${encodeURIComponent(windowId)}/${encodeURIComponent(op)}`, {
      method: 'POST',
      credentials: 'same-origin',
      headers,
      body: JSON.stringify(args),
    });
  } catch (err) {
    throw new BridgeError(err && err.message ? err.message : String(err), { op });
  }
  const text = await res.text();
  let body;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = undefined;
  }
  if (res.ok && body === undefined) throw new BridgeError(`${op}: invalid answer`, { op, status: res.status });
  return settleReply(op, res.status, body);
}

openBridgeSocket();
initHostDialogs(transport);

export function call(op, args = []) {
  const list = trimArgs(args);
  const local = pageDialog(op, list, transport);
  if (local) return local;
  return transport === 'native' ? callNative(op, list) : callHttp(op, list);
}

// `then` and `toJSON` stay undefined so that `await api`, a Promise resolving to it or
// JSON.stringify of an object holding it does not call a bridge operation of that name.
const NOT_OPERATIONS = new Set(['then', 'toJSON']);

export const api = new Proxy(Object.create(null), {
  get(_, op) {
    if (typeof op !== 'string' || NOT_OPERATIONS.has(op)) return undefined;
    return (...args) => call(op, args);
  },
});

// Script events of the headless host. `events.ready` resolves once the stream is open
// (at once in the desktop window, where the host evaluates scripts itself).
function openEventStream() {
  const root = document.documentElement;
  if (transport !== 'http' || typeof EventSource === 'undefined') {
    root.dataset.events = 'native';
    return { source: null, ready: Promise.resolve() };
  }
  const params = new URLSearchParams();
  // The popout's first tab is evaluated as the window opens, before this page can
  // listen; its stream therefore starts with the window's first script.
  if (isPopout) params.set('from', '0');
  if (token) params.set('token', token);
  const query = params.toString();
  const source = new EventSource(`/events/${encodeURIComponent(windowId)}${query ? '?' + query : ''}`);
  let markReady;
  const ready = new Promise((resolve) => { markReady = resolve; });
  source.addEventListener('open', () => {
    root.dataset.events = 'open';
    markReady();
  });
  source.addEventListener('message', (event) => {
    let script;
    try {
      script = JSON.parse(event.data);
    } catch {
      return;
    }
    if (typeof script !== 'string') return;
    try {
      (0, eval)(script);
    } catch (err) {
      console.error('[bridge] script from the back end failed:', err);
    }
  });
  source.addEventListener('error', () => {
    // A refused stream (unknown window, no token) is not retried by the browser.
    if (source.readyState === EventSource.CLOSED) root.dataset.events = 'error';
  });
  source.addEventListener('closed', () => {
    root.dataset.events = 'closed';
    source.close();
  });
  // The stream came back after the host had already dropped scripts this page
  // missed: only a fresh page shows the window as it is.
  source.addEventListener('reload', () => {
    source.close();
    location.reload();
  });
  return { source, ready };
}

export const events = openEventStream();
