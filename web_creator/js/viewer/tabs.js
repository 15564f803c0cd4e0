// The viewer's tabs: open documents rendered from their Markdown (marked + DOMPurify),
// a creature's record as its statblock. Per tab: edit (the entry's creator form for an
// entry with a record, the Markdown for a plain document), print, a screenshot
// (save_screenshot), open in the popout (add_to_popout); for the window: load
// Markdown files from disk (load_markdown_files).
//
// The tabs follow the library: a "library-changed" event from the back end reloads
// every open tab of the entry it names, keeping the scroll position; a tab in the
// middle of an edit asks first. An entry removed from the library stays open with a
// notice. The open tabs are kept for this window in sessionStorage, so they survive a
// reload of the viewer.
//
// init(ctx) once, with ctx.tabsEl (the tab strip) and ctx.contentEl;
// openTab({title, path, markdown, record, category, unreadable}) → tab id; a tab for
// a path that is already open is brought to the front instead.
// sessionData() / restoreSession(list) hand the open documents to the session panel.
import { h } from '../ui.js';
import { transport } from '../bridge.js';
import { baseName, ensureLibraryStyles, errorText, folderOf } from '../library/common.js';
import { readRecord } from '../library/open_entry.js';
import { changesOf, isLibraryFile, pageEvents } from '../page_events.js';
import { t } from '../lib/table_texts.js';
import { renderMarkdown } from './render.js';
import { elementToPng } from './snapshot.js';
import { isCreatureRecord, renderStatblock } from './statblock.js';
import { editableType, entryPath, mountRecordEditor } from './record_editor.js';

let ctx = null;
const tabs = [];
let active = null;
let seq = 0;
let restoring = false;

export const events = new EventTarget();  // 'opened' (detail: tab), 'changed'

const STORE_PREFIX = 'karvelt.viewer.tabs:';

function storeKey() {
  return STORE_PREFIX + (ctx?.windowId || 'viewer');
}

export async function init(context) {
  ctx = context;
  ensureLibraryStyles();
  const host = content();
  host.addEventListener('scroll', () => {
    const tab = currentTab();
    if (tab && !rendering) {
      tab.scrollTop = host.scrollTop;
      schedulePersist();
    }
  }, { passive: true });
  pageEvents.addEventListener('library-changed', (e) => { onLibraryChanged(e.detail); });
  ctx.bus?.addEventListener('lang-changed', () => render());
  await restoreStored();
  render();
}

function strip() { return ctx?.tabsEl || document.getElementById('tabs'); }
function content() { return ctx?.contentEl || document.getElementById('tab-content'); }
function api() { return ctx.api; }
function toast(text, kind) { ctx?.toast?.(text, kind); }

function titleOf(spec) {
  return String(spec?.title || baseName(spec?.path || '').replace(/\.(md|markdown|json|txt)$/i, '') || '…');
}

export function openTab(spec = {}) {
  const path = typeof spec.path === 'string' && spec.path ? spec.path : '';
  const existing = path && tabs.find((x) => x.path === path);
  const tab = existing || { id: `ktab-${++seq}`, mode: 'view', view: 'auto', scrollTop: 0 };
  Object.assign(tab, {
    title: titleOf(spec),
    path,
    markdown: typeof spec.markdown === 'string' ? spec.markdown : (spec.record?.markdown ?? tab.markdown ?? ''),
    record: spec.record && typeof spec.record === 'object' ? spec.record : tab.record ?? null,
    category: spec.category || folderOf(path),
    unreadable: Boolean(spec.unreadable),
    removed: false,
  });
  if (spec.view === 'text' || spec.view === 'statblock') tab.view = spec.view;
  if (Number.isFinite(spec.scrollTop)) tab.scrollTop = spec.scrollTop;
  if (!existing) tabs.push(tab);
  if (!restoring || spec.activate) select(tab.id, { keepScroll: true });
  events.dispatchEvent(new CustomEvent('opened', { detail: tab }));
  changed();
  // A library entry opened by path alone (the popout, a session) gets its record.
  if (spec.record === undefined && /\.md$/i.test(path)) {
    readRecord(api(), path).then((record) => {
      if (record && tabs.includes(tab) && !tab.record) {
        tab.record = record;
        if (tab.id === active) renderContent();
        else renderStrip();
      }
    });
  }
  return tab.id;
}

export function getTabs() { return tabs.slice(); }
export function currentTab() { return tabs.find((x) => x.id === active) || null; }

function select(id, { keepScroll = false } = {}) {
  const before = currentTab();
  if (before && !keepScroll) before.scrollTop = content().scrollTop;
  active = id;
  render();
}

export async function closeTab(id) {
  const at = tabs.findIndex((x) => x.id === id);
  if (at < 0) return false;
  const tab = tabs[at];
  if (tab.editor?.isDirty() && !(await confirmDiscard(tab))) return false;
  dropEditor(tab);
  tabs.splice(at, 1);
  if (active === id) active = tabs[Math.min(at, tabs.length - 1)]?.id ?? null;
  render();
  changed();
  return true;
}

export function closeAll() {
  for (const tab of tabs) dropEditor(tab);
  tabs.splice(0, tabs.length);
  active = null;
  render();
  changed();
}

function changed() {
  events.dispatchEvent(new Event('changed'));
  schedulePersist();
}

// ---------------------------------------------------------------- kept across reloads

let persistTimer = 0;
function schedulePersist() {
  if (restoring || persistTimer) return;
  persistTimer = setTimeout(() => { persistTimer = 0; persist(); }, 150);
}

function persist() {
  const list = tabs.map((x) => ({ title: x.title, path: x.path, markdown: x.markdown, category: x.category,
                                  view: x.view, scrollTop: Math.round(x.scrollTop || 0) }));
  const doc = { active: tabs.findIndex((x) => x.id === active), tabs: list };
  try {
    sessionStorage.setItem(storeKey(), JSON.stringify(doc));
  } catch {
    // Too large with the texts: the library entries are read again anyway.
    try {
      doc.tabs = list.map((x) => ({ ...x, markdown: x.path ? undefined : x.markdown }));
      sessionStorage.setItem(storeKey(), JSON.stringify(doc));
    } catch { /* storage off */ }
  }
}

async function restoreStored() {
  let doc = null;
  try { doc = JSON.parse(sessionStorage.getItem(storeKey()) || 'null'); } catch { doc = null; }
  if (!doc || !Array.isArray(doc.tabs) || !doc.tabs.length) return;
  await openDocuments(doc.tabs, Number.isInteger(doc.active) ? doc.active : 0);
}

// Opens a list of stored documents in order, each read again from its file when it
// still exists (the stored text otherwise), the `activeIndex`-th in front.
async function openDocuments(docs, activeIndex = 0) {
  const list = docs.filter((d) => d && typeof d === 'object' && d.type !== 'tracker');
  const paths = list.map((d) => (typeof d.path === 'string' ? d.path : '')).filter(Boolean);
  let fresh = [];
  try {
    fresh = paths.length ? await api().read_files_from_paths(paths) : [];
  } catch { /* the stored texts are used */ }
  const byPath = new Map((Array.isArray(fresh) ? fresh : []).map((f) => [f.path, f.content]));
  restoring = true;
  try {
    list.forEach((d, i) => {
      const markdown = byPath.has(d.path) ? byPath.get(d.path) : String(d.markdown ?? '');
      openTab({ title: d.title, path: d.path, markdown, category: d.category, view: d.view,
                scrollTop: Number(d.scrollTop) || 0, activate: i === activeIndex });
    });
  } finally {
    restoring = false;
  }
  if (!active && tabs.length) active = tabs[0].id;
  render();
  changed();
  return list.length;
}

// ---------------------------------------------------------------- sessions

// The session data: the open documents in tab order, with their text as it was, so a
// document from outside the library still opens when its file is gone.
export function sessionData() {
  return tabs.map((x) => ({ title: x.title, path: x.path, markdown: x.markdown, category: x.category }));
}

export async function restoreSession(list) {
  closeAll();
  return openDocuments(Array.isArray(list) ? list : [], 0);
}

// ---------------------------------------------------------------- following the library

function tabMatches(tab, change) {
  if (!tab.path) return false;
  if (isLibraryFile(tab.path, change.path) || isLibraryFile(tab.path, change.entry)) return true;
  // A DM document shows its character's record as well.
  return /_DM\.md$/.test(tab.path) && isLibraryFile(entryPath(tab.path), change.entry);
}

async function onLibraryChanged(detail) {
  const changes = changesOf(detail);
  if (!changes.length) return;
  const work = [];
  for (const tab of tabs) {
    const hits = changes.filter((c) => tabMatches(tab, c));
    if (!hits.length) continue;
    const ownFileGone = hits.some((c) => c.kind === 'removed' && isLibraryFile(tab.path, c.path));
    work.push(ownFileGone ? markRemoved(tab) : reloadTab(tab));
  }
  await Promise.all(work);
}

function markRemoved(tab) {
  tab.removed = true;
  if (tab.id === active) renderContent();
  renderStrip();
}

// Reads the tab's file and record again. A tab being edited with unsaved changes
// asks whether to take the new version; one being edited without changes gets the
// new record in its form.
async function reloadTab(tab) {
  if (tab.reloading) {
    tab.reloadAgain = true;
    return;
  }
  tab.reloading = true;
  try {
    do {
      tab.reloadAgain = false;
      let file = null;
      try {
        const list = await api().read_files_from_paths([tab.path]);
        file = Array.isArray(list) && list[0] && typeof list[0].content === 'string' ? list[0] : null;
      } catch { file = null; }
      if (!tabs.includes(tab)) return;
      if (!file) {
        markRemoved(tab);
        continue;
      }
      const record = await readRecord(api(), tab.path);
      if (!tabs.includes(tab)) return;
      if (tab.editor?.isDirty()) {
        const take = await askTakeNew(tab);
        if (!take) {
          tab.stale = true;
          if (tab.id === active) renderContent();
          continue;
        }
        dropEditor(tab);
        tab.mode = 'view';
      }
      tab.markdown = file.content;
      tab.record = record ?? (/_DM\.md$/.test(tab.path) ? tab.record : null);
      tab.removed = false;
      tab.stale = false;
      if (tab.editor?.kind === 'form' && record) tab.editor.instance?.load(record);
      if (tab.editor?.kind === 'markdown') tab.editor = markdownEditor(tab);
      if (tab.id === active) renderContent();
      else renderStrip();
      schedulePersist();
    } while (tab.reloadAgain && tabs.includes(tab));
  } finally {
    tab.reloading = false;
  }
}

async function askTakeNew(tab) {
  if (typeof ctx.confirmDialog !== 'function') return false;
  return ctx.confirmDialog({ title: t('vt.changed.title'), message: t('vt.changed.message', { name: tab.title }),
                             yes: t('vt.changed.reload'), no: t('vt.changed.keep'), danger: true,
                             className: 'modal-tab-changed', yesId: 'tab-changed-reload', noId: 'tab-changed-keep' });
}

async function confirmDiscard(tab) {
  if (typeof ctx.confirmDialog !== 'function') return true;
  return ctx.confirmDialog({ title: t('vt.discard.title'), message: t('vt.discard.message', { name: tab.title }),
                             yes: t('vt.discard.yes'), no: t('vt.discard.no'), danger: true,
                             className: 'modal-tab-discard', yesId: 'tab-discard-yes', noId: 'tab-discard-no' });
}

// ---------------------------------------------------------------- rendering

let rendering = false;

function render() {
  if (!ctx) return;
  renderStrip();
  renderContent();
}

function renderStrip() {
  strip().replaceChildren(...tabs.map((tab) => {
    const selected = tab.id === active;
    return h('div', { class: `viewer-tab${tab.removed ? ' is-removed' : ''}`, role: 'presentation', 'aria-selected': String(selected), dataset: { tab: tab.id } },
      h('button', {
        type: 'button', role: 'tab', class: 'viewer-tab-title', id: tab.id, 'aria-selected': String(selected),
        'aria-controls': 'tab-content', tabindex: selected ? '0' : '-1', title: tab.path || tab.title,
        onclick: () => select(tab.id),
        onkeydown: (e) => onTabKey(e, tab.id),
      }, tab.mode === 'edit' ? `✎ ${tab.title}` : tab.title),
      h('button', { type: 'button', class: 'viewer-tab-close', 'aria-label': t('viewer.close_tab', { name: tab.title }),
                    onclick: () => closeTab(tab.id) }, '×'));
  }));
}

function onTabKey(e, id) {
  const at = tabs.findIndex((x) => x.id === id);
  let next = at;
  if (e.key === 'ArrowRight') next = (at + 1) % tabs.length;
  else if (e.key === 'ArrowLeft') next = (at - 1 + tabs.length) % tabs.length;
  else if (e.key === 'Delete') { e.preventDefault(); closeTab(id); return; }
  else return;
  e.preventDefault();
  select(tabs[next].id);
  document.getElementById(active)?.focus();
}

function toolbar(tab) {
  const btn = (action, label, onclick, extra = {}) =>
    h('button', { type: 'button', class: 'btn btn-secondary kview-btn', dataset: { action }, onclick, ...extra }, label);
  const loadMd = btn('load-md', t('tabs.load_md'), () => loadMarkdownFiles(), { title: t('tabs.load_md.tip') });
  if (!tab) return h('div', { class: 'kview-toolbar' }, loadMd);
  if (tab.mode === 'edit') {
    return h('div', { class: 'kview-toolbar', role: 'toolbar', 'aria-label': tab.title },
      btn('done', t('vt.done'), () => finishEdit(tab), { title: t('vt.done.tip') }),
      tab.editor?.kind === 'form' ? h('span', { class: 'kview-hint' }, t('vt.form_hint')) : null,
      h('span', { class: 'kview-spacer' }));
  }
  const creature = isCreatureRecord(tab.record, tab.category);
  return h('div', { class: 'kview-toolbar', role: 'toolbar', 'aria-label': tab.title },
    creature
      ? btn('toggle-view', showsStatblock(tab) ? t('tabs.text') : t('tabs.statblock'), () => {
        tab.view = showsStatblock(tab) ? 'text' : 'statblock';
        tab.scrollTop = 0;
        renderContent();
        schedulePersist();
      })
      : null,
    btn('edit', t('tabs.edit'), () => startEdit(tab), { disabled: !tab.path || tab.removed }),
    btn('print', t('tabs.print'), () => printTab()),
    btn('screenshot', t('tabs.screenshot'), () => screenshot(tab)),
    btn('popout', t('tabs.popout'), () => sendToPopout(tab), { disabled: !tab.path || ctx.popout }),
    h('span', { class: 'kview-spacer' }),
    loadMd);
}

function showsStatblock(tab) {
  return isCreatureRecord(tab.record, tab.category) && tab.view !== 'text';
}

function notices(tab) {
  const out = [];
  if (tab.removed) out.push(h('p', { class: 'kview-notice', role: 'status', dataset: { notice: 'removed' } }, t('vt.removed')));
  if (tab.stale) out.push(h('p', { class: 'kview-notice', role: 'status', dataset: { notice: 'stale' } }, t('vt.stale')));
  return out;
}

function renderDoc(tab) {
  const opts = { api: api(), path: tab.path, ctx };
  let body;
  if (tab.unreadable) body = h('p', { class: 'muted' }, t('tabs.unreadable'));
  else if (showsStatblock(tab)) body = renderStatblock(tab.record, opts);
  else body = renderMarkdown(tab.markdown, opts);
  // The path stays outside the article, so a screenshot or a print of the document
  // never carries a local file path.
  return [
    tab.path ? h('p', { class: 'viewer-doc-path' }, tab.path) : null,
    h('article', { class: 'viewer-doc kview-doc', dataset: { path: tab.path, view: showsStatblock(tab) ? 'statblock' : 'markdown' } }, body),
  ];
}

function renderContent() {
  const host = content();
  const tab = currentTab();
  rendering = true;
  try {
    if (!tab) {
      host.removeAttribute('aria-labelledby');
      host.replaceChildren(toolbar(null), h('div', { class: 'viewer-empty' },
        h('h2', {}, t('viewer.empty_title')), h('p', {}, t('viewer.empty_lead'))));
      return;
    }
    host.setAttribute('aria-labelledby', tab.id);
    const body = tab.mode === 'edit' && tab.editor ? [tab.editor.el] : renderDoc(tab);
    host.replaceChildren(toolbar(tab), ...notices(tab), ...body.filter(Boolean));
    host.scrollTop = tab.scrollTop || 0;
  } finally {
    rendering = false;
  }
}

// ---------------------------------------------------------------- editing

async function startEdit(tab) {
  if (!tab.path || tab.mode === 'edit') return;
  tab.scrollTop = content().scrollTop;
  const type = editableType(tab);
  if (type) {
    const el = h('div', { class: 'kview-editor kview-editor-form', dataset: { path: tab.path, creator: type } });
    const editor = { kind: 'form', el, instance: null, isDirty: () => Boolean(editor.instance?.isDirty()) };
    tab.editor = editor;
    tab.mode = 'edit';
    render();
    try {
      editor.instance = await mountRecordEditor(el, ctx, tab, {
        onSaved: (record) => {
          if (record) {
            tab.record = record;
            tab.markdown = typeof record.markdown === 'string' ? record.markdown : tab.markdown;
          }
          tab.stale = false;
          dropEditor(tab);
          render();
          schedulePersist();
        },
      });
    } catch (err) {
      console.error('[viewer] editor failed', err);
      dropEditor(tab);
      render();
      toast(t('vt.edit_unavailable', { error: errorText(err) }), 'error');
    }
    return;
  }
  tab.editor = markdownEditor(tab);
  tab.mode = 'edit';
  render();
  tab.editor.el.querySelector('textarea')?.focus();
}

async function finishEdit(tab) {
  if (tab.editor?.isDirty() && !(await confirmDiscard(tab))) return;
  dropEditor(tab);
  render();
}

function dropEditor(tab, { keepMode = false } = {}) {
  if (tab.editor?.instance) {
    try { tab.editor.instance.unmount(); } catch (err) { console.error('[viewer] editor unmount failed', err); }
  }
  tab.editor = null;
  if (!keepMode) tab.mode = 'view';
}

// A document without a record (a plain Markdown file, a DM document of the library
// without its character, a file from disk): its text is what is stored.
function markdownEditor(tab) {
  const md = h('textarea', { class: 'kview-edit-md', rows: 22, 'aria-label': t('tabs.edit.markdown'), spellcheck: 'false' });
  md.value = tab.markdown;
  const save = h('button', { type: 'button', class: 'btn btn-primary', dataset: { action: 'save' } }, t('tabs.save'));
  const cancel = h('button', { type: 'button', class: 'btn btn-secondary', dataset: { action: 'cancel' },
                               onclick: () => finishEdit(tab) }, t('tabs.cancel'));
  const editor = { kind: 'markdown', el: null, isDirty: () => md.value !== tab.markdown };
  save.addEventListener('click', async () => {
    const entity = plainEntity(tab, md.value);
    save.disabled = true;
    let ok = false;
    try {
      ok = await api().save_updated_entity(tab.path, entity);
    } catch (err) {
      toast(t('common.error', { error: errorText(err) }), 'error');
    } finally {
      save.disabled = false;
    }
    if (ok !== true) {
      toast(t('tabs.save_failed'), 'error');
      return;
    }
    tab.markdown = md.value;
    tab.stale = false;
    dropEditor(tab);
    render();
    schedulePersist();
    toast(t('tabs.saved'), 'success');
    ctx.bus?.dispatchEvent(new CustomEvent('library-changed', { detail: { path: tab.path } }));
  });
  editor.el = h('div', { class: 'kview-editor', dataset: { path: tab.path } },
    h('label', { class: 'kview-label' }, t('tabs.edit.markdown')), md,
    h('div', { class: 'kview-edit-actions' }, cancel, save));
  return editor;
}

// What save_updated_entity stores for a document without a record: a minimal record
// naming it (a DM document takes only its Markdown).
function plainEntity(tab, markdown) {
  if (/_DM\.md$/.test(tab.path)) return { markdown };
  if (tab.record && typeof tab.record === 'object') return { ...tab.record, markdown };
  return { type: 'document', data: { name: tab.title }, markdown };
}

// ---------------------------------------------------------------- actions

function printTab() {
  document.documentElement.classList.add('kview-printing');
  try {
    window.print();
  } finally {
    document.documentElement.classList.remove('kview-printing');
  }
}

function fileNameFor(title) {
  const clean = String(title).replace(/[<>:"/\\|?*\u0000-\u001f]/g, '').replace(/^[.\s]+/, '').trim();
  return `${clean || 'Karvelt_Export'}.png`;
}

async function screenshot(tab) {
  const doc = content().querySelector('.kview-doc, .kview-editor');
  if (!doc) return false;
  let png;
  try {
    png = await elementToPng(doc);
  } catch (err) {
    toast(t('tabs.shot_failed', { error: errorText(err) }), 'error');
    return false;
  }
  const name = fileNameFor(tab.title);
  try {
    const ok = await api().save_screenshot(png, name);
    if (ok === true) toast(t('tabs.shot_saved'), 'success');
    return ok === true;
  } catch (err) {
    toast(t('tabs.shot_failed', { error: errorText(err) }), 'error');
    return false;
  }
}

// In a browser the popout window the back end opens is a page the browser has to
// show: one named tab, opened while the click still counts and sent to the popout's
// page the first time (later tabs reach that page through its event stream).
async function sendToPopout(tab) {
  if (!tab.path) {
    toast(t('tabs.no_path'), 'warn');
    return;
  }
  const popup = transport === 'http' ? window.open('', 'karvelt-popout') : null;
  try {
    await api().add_to_popout(tab.path);
    toast(t('tabs.popout_sent', { name: tab.title }), 'success');
  } catch (err) {
    toast(t('common.error', { error: errorText(err) }), 'error');
    return;
  }
  let shown = '';
  try { shown = popup ? popup.location.href : ''; } catch { shown = ''; }
  if (popup && !/viewer\.html\?window=popout/.test(shown)) {
    popup.location.href = new URL('viewer.html?window=popout#popout', location.href).href;
  }
}

export async function loadMarkdownFiles() {
  let list;
  try {
    list = await api().load_markdown_files();
  } catch (err) {
    toast(t('common.error', { error: errorText(err) }), 'error');
    return 0;
  }
  if (!Array.isArray(list)) return 0;
  for (const f of list) {
    if (f && typeof f === 'object') openTab({ title: f.name, path: String(f.path ?? ''), markdown: String(f.content ?? '') });
  }
  return list.length;
}
