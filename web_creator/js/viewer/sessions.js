// The viewer's session panel: the open tabs and the initiative tracker saved as a
// session in the library (name and notes; listed newest first, loaded, deleted) or in
// a file, and a session log the game master writes along and exports.
//
// Session data is the list of open documents; when the tracker holds a fight, one
// more element {type: "tracker", title, tracker: state} carries it (combatants,
// round, turn, hit points, conditions). A session may hold no document at all.
//
// mount(container, ctx) → {unmount()}
import { h } from '../ui.js';
import { ensureLibraryStyles, errorText } from '../library/common.js';
import { formatDateTime, formatTime, t } from '../lib/table_texts.js';
import * as tabs from './tabs.js';
import { loadTracker, replaceTracker } from './tracker_store.js';

const LOG_KEY = 'karvelt.viewer.session_log';

function formatCreated(created) {
  return formatDateTime(created) || String(created || '');
}

// The session data of what is open now.
export function currentSessionData() {
  const data = tabs.sessionData();
  const fight = loadTracker();
  if (fight.combatants.length) data.push({ type: 'tracker', title: t('dm.session.tracker'), tracker: fight });
  return data;
}

// Puts a stored session's tracker back; answers whether it had one.
export function restoreTrackerFrom(files) {
  const entry = (Array.isArray(files) ? files : []).find((f) => f && typeof f === 'object' && f.type === 'tracker');
  if (!entry) return false;
  replaceTracker(entry.tracker);
  return true;
}

function stamp() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function mount(container, ctx) {
  ensureLibraryStyles();
  const api = ctx.api;
  const toast = (text, kind) => ctx.toast?.(text, kind);

  const name = h('input', { type: 'text', class: 'kses-name', placeholder: t('ses.name'), 'aria-label': t('ses.name') });
  const notes = h('textarea', { class: 'kses-notes', rows: 3, placeholder: t('ses.notes'), 'aria-label': t('ses.notes') });
  const saveBtn = h('button', { type: 'button', class: 'btn btn-primary', dataset: { action: 'save-session' } }, t('ses.save'));
  const list = h('ul', { class: 'kses-list', role: 'list' });
  const listStatus = h('p', { class: 'kses-status muted', role: 'status' });
  const loadedNotes = h('div', { class: 'kses-loaded-notes', hidden: true });
  const toFile = h('button', { type: 'button', class: 'btn btn-secondary', dataset: { action: 'session-to-file' } }, t('ses.to_file'));
  const fromFile = h('button', { type: 'button', class: 'btn btn-secondary', dataset: { action: 'session-from-file' } }, t('ses.from_file'));
  const log = h('textarea', { class: 'kses-log', rows: 6, placeholder: t('ses.log.ph'), 'aria-label': t('ses.log') });
  const logExport = h('button', { type: 'button', class: 'btn btn-secondary', dataset: { action: 'export-log' } }, t('ses.log.export'));
  try { log.value = localStorage.getItem(LOG_KEY) || ''; } catch { /* storage off */ }

  const root = h('section', { class: 'kses', dataset: { sessions: '' } },
    h('h3', {}, t('ses.library')), name, notes, saveBtn,
    h('h3', {}, t('ses.list')), listStatus, list, loadedNotes,
    h('h3', {}, t('ses.file')), h('div', { class: 'kses-row' }, toFile, fromFile),
    h('h3', {}, t('ses.log')), log, logExport);
  container.append(root);

  async function refreshList() {
    let items = [];
    try {
      items = await api.list_saved_sessions();
    } catch (err) {
      listStatus.textContent = t('common.error', { error: errorText(err) });
      return;
    }
    items = Array.isArray(items) ? items : [];
    listStatus.textContent = items.length ? '' : t('ses.list_empty');
    list.replaceChildren(...items.map((s) => h('li', { class: 'kses-item', dataset: { filename: s.filename } },
      h('div', { class: 'kses-item-text' },
        h('strong', {}, s.name === 'Session' ? t('dm.session.default') : String(s.name ?? s.filename)),
        h('span', { class: 'muted' }, `${formatCreated(s.created)} · ${t('ses.docs', { n: s.count ?? 0 })}`)),
      h('div', { class: 'kses-item-actions' },
        h('button', { type: 'button', class: 'btn btn-secondary', dataset: { action: 'load-session' },
                      onclick: () => loadFromLibrary(s) }, t('ses.load')),
        h('button', { type: 'button', class: 'btn btn-ghost', dataset: { action: 'delete-session' },
                      onclick: () => remove(s) }, t('ses.delete'))))));
  }

  async function confirmReplace() {
    if (!tabs.getTabs().length && !loadTracker().combatants.length) return true;
    return ctx.confirmDialog ? ctx.confirmDialog({ message: t('ses.replace_q') }) : true;
  }

  async function restore(files, label, sessionNotes) {
    await tabs.restoreSession(files);
    restoreTrackerFrom(files);
    if (sessionNotes) {
      loadedNotes.hidden = false;
      loadedNotes.replaceChildren(h('h4', {}, t('ses.loaded_notes')), h('p', {}, String(sessionNotes)));
    } else {
      loadedNotes.hidden = true;
    }
    if (label) toast(t('ses.loaded', { name: label }), 'success');
  }

  async function loadFromLibrary(s) {
    if (!(await confirmReplace())) return;
    let r = null;
    try {
      r = await api.load_session_from_library(s.filename);
    } catch { r = null; }
    if (!r || typeof r !== 'object') {
      toast(t('ses.load_failed'), 'error');
      return;
    }
    await restore(r.files, String(s.name ?? s.filename), r.notes);
  }

  async function remove(s) {
    const ok = ctx.confirmDialog ? await ctx.confirmDialog({ message: t('ses.delete_q', { name: s.name ?? s.filename }), danger: true }) : true;
    if (!ok) return;
    let done = false;
    try { done = await api.delete_session_from_library(s.filename); } catch { done = false; }
    toast(done ? t('ses.deleted') : t('ses.delete_failed'), done ? 'success' : 'error');
    refreshList();
  }

  saveBtn.addEventListener('click', async () => {
    const data = currentSessionData();
    let r = null;
    try {
      r = await api.save_session_to_library(data, name.value.trim() || null, notes.value);
    } catch { r = null; }
    if (r && r.success) {
      toast(t('ses.saved', { name: name.value.trim() || t('dm.session.default') }), 'success');
      refreshList();
    } else {
      toast(t('ses.save_failed'), 'error');
    }
  });

  toFile.addEventListener('click', async () => {
    const data = currentSessionData();
    let ok = false;
    try { ok = await api.save_viewer_session(data); } catch { ok = false; }
    if (ok === true) toast(t('ses.file_saved'), 'success');
  });

  fromFile.addEventListener('click', async () => {
    if (!(await confirmReplace())) return;
    let data = null;
    try { data = await api.load_viewer_session(); } catch { data = null; }
    if (data === null || data === undefined) return;
    // A file may hold a library session's whole object as well.
    const files = Array.isArray(data) ? data : data && Array.isArray(data.files) ? data.files : null;
    if (!files) {
      toast(t('ses.load_failed'), 'error');
      return;
    }
    await restore(files, '', data && !Array.isArray(data) ? data.notes : '');
  });

  log.addEventListener('input', () => {
    try { localStorage.setItem(LOG_KEY, log.value); } catch { /* storage off */ }
  });

  // The session log goes through save_session_log where the window's bridge offers it
  // (the main window); the viewer's bridge has no such operation, so there the log is
  // handed to the browser as a download.
  logExport.addEventListener('click', async () => {
    const filename = `Session_Log_${stamp()}.txt`;
    try {
      const ok = await api.save_session_log(log.value, filename);
      if (ok === true) toast(t('ses.log.saved'), 'success');
      return;
    } catch (err) {
      if (err?.status !== 404 && !/unknown|not found/i.test(errorText(err))) {
        toast(t('common.error', { error: errorText(err) }), 'error');
        return;
      }
    }
    const url = URL.createObjectURL(new Blob([log.value], { type: 'text/plain;charset=utf-8' }));
    const a = h('a', { href: url, download: filename, hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    toast(t('ses.log.downloaded'), 'success');
  });

  const onOpened = (e) => {
    const line = `[${formatTime(new Date())}] ${t('ses.log.opened', { name: e.detail.title })}`;
    log.value = log.value ? `${log.value}\n${line}` : line;
    try { localStorage.setItem(LOG_KEY, log.value); } catch { /* storage off */ }
  };
  tabs.events.addEventListener('opened', onOpened);

  refreshList();
  return {
    refresh: refreshList,
    unmount() {
      tabs.events.removeEventListener('opened', onOpened);
      root.remove();
    },
  };
}
