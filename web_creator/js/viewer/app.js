// The viewer's frame, for viewer windows and for the popout ("#popout"): a header,
// the tab strip #tabs with the content area #tab-content, and a side area whose
// sections (library, DM screen, sessions, NPC chat) are modules of their own:
//   js/viewer/tabs.js       openTab({title, path, markdown | record}); init(ctx) when
//                           it needs to be told the elements (ctx.tabsEl, ctx.contentEl)
//   js/library/browser.js, js/viewer/dm_screen.js, js/viewer/sessions.js,
//   js/viewer/npc_chat.js   mount(container, ctx)
// Until tabs.js is there (or when it fails) the frame shows files in simple tabs of
// its own; a missing side module shows the "in Arbeit" card.
//
// In the popout the back end calls window.addPopoutTab(path) for every file sent to
// it; the first call comes 200 ms after the page loaded, possibly before this frame
// is ready, so calls wait in order for it.

import { api, isPopout } from '../bridge.js';
import { followBackend, makeContext } from '../context.js';
import { applyTexts, getLang, i18nEvents, normalizeLang, registerTexts, setLang, t } from '../i18n.js';
import frameTexts from '../texts/frame.js';
import { installLobbyHooks } from '../lobby_dm.js';
import { initStoredTheme, themedImage } from '../theme.js';
import { h, toast, wipPlaceholder } from '../ui.js';

registerTexts(frameTexts);
// The lobby's notifications and player list, kept until the DM screen shows them.
installLobbyHooks();

const $ = (sel) => document.querySelector(sel);

let markReady;
const frameReady = new Promise((resolve) => { markReady = resolve; });
let popoutQueue = Promise.resolve();

if (isPopout) {
  window.addPopoutTab = (path) => {
    const p = String(path ?? '');
    popoutQueue = popoutQueue.then(() => frameReady).then(() => addFileTab(p)).catch((err) => {
      console.error('[viewer] popout tab failed', err);
      toast(t('common.error', { error: err?.message || String(err) }), 'error');
    });
    return popoutQueue;
  };
}

// The shared ctx (js/context.js) with the viewer's own members on top.
const ctx = makeContext({
  openTab,
  popout: isPopout,
  get tabsEl() { return $('#tabs'); },
  get contentEl() { return $('#tab-content'); },
});
const { bus } = ctx;

// ---------------------------------------------------------------- tabs

let tabsModule = null;

export async function openTab(spec) {
  if (tabsModule?.openTab) {
    try {
      return await tabsModule.openTab(spec);
    } catch (err) {
      console.error('[viewer] tabs module failed, showing the file myself', err);
    }
  }
  return ownTabs.open(spec);
}

function baseName(path) {
  const last = String(path).split(/[\\/]/).filter(Boolean).pop() || String(path);
  return last.replace(/\.(md|markdown|json|txt)$/i, '');
}

// Reads a file through the bridge when the operation exists; answers the tab's
// description, showing the path itself when the file cannot be read.
async function addFileTab(path) {
  let file = null;
  try {
    const list = await api.read_files_from_paths([path]);
    if (Array.isArray(list) && list.length && list[0] && typeof list[0] === 'object') file = list[0];
  } catch {
    file = null;
  }
  const title = baseName((typeof file?.name === 'string' && file.name) || path);
  const content = typeof file?.content === 'string' ? file.content : null;
  if (content !== null && /\.json$/i.test(path)) {
    try {
      const record = JSON.parse(content);
      if (record && typeof record === 'object') return openTab({ title, path, record });
    } catch { /* shown as text below */ }
  }
  if (content === null) return openTab({ title, path, markdown: path, unreadable: true });
  return openTab({ title, path, markdown: content });
}

// The frame's own tabs: plain, keyboard-reachable, no state kept.
const ownTabs = {
  list: [],
  active: null,
  seq: 0,

  open(spec) {
    const id = `tab-${++this.seq}`;
    const title = String(spec?.title || baseName(spec?.path || '') || '…');
    const tab = { id, title, spec: spec || {} };
    this.list.push(tab);
    this.select(id);
    return id;
  },

  close(id) {
    const at = this.list.findIndex((x) => x.id === id);
    if (at < 0) return;
    this.list.splice(at, 1);
    if (this.active === id) this.active = this.list[Math.min(at, this.list.length - 1)]?.id ?? null;
    this.render();
  },

  select(id) {
    this.active = id;
    this.render();
  },

  render() {
    const strip = $('#tabs');
    strip.replaceChildren(...this.list.map((tab) => {
      const selected = tab.id === this.active;
      return h('div', { class: 'viewer-tab', role: 'presentation', 'aria-selected': String(selected) },
        h('button', {
          type: 'button', role: 'tab', class: 'viewer-tab-title', id: tab.id, 'aria-selected': String(selected),
          'aria-controls': 'tab-content', tabindex: selected ? '0' : '-1', title: tab.spec.path || tab.title,
          onclick: () => this.select(tab.id),
          onkeydown: (e) => this.onKey(e, tab.id),
        }, tab.title),
        h('button', {
          type: 'button', class: 'viewer-tab-close', 'aria-label': t('viewer.close_tab', { name: tab.title }),
          onclick: () => this.close(tab.id),
        }, '×'));
    }));
    const current = this.list.find((x) => x.id === this.active);
    const content = $('#tab-content');
    if (!current) {
      content.removeAttribute('aria-labelledby');
      content.replaceChildren(emptyState());
      return;
    }
    content.setAttribute('aria-labelledby', current.id);
    content.replaceChildren(renderDoc(current));
  },

  onKey(e, id) {
    const at = this.list.findIndex((x) => x.id === id);
    let next = at;
    if (e.key === 'ArrowRight') next = (at + 1) % this.list.length;
    else if (e.key === 'ArrowLeft') next = (at - 1 + this.list.length) % this.list.length;
    else if (e.key === 'Delete') { e.preventDefault(); this.close(id); return; }
    else return;
    e.preventDefault();
    this.select(this.list[next].id);
    document.getElementById(this.list[next].id)?.focus();
  },
};

function renderDoc(tab) {
  const { spec } = tab;
  const text = spec.record
    ? (typeof spec.record.markdown === 'string' ? spec.record.markdown : JSON.stringify(spec.record, null, 2))
    : String(spec.markdown ?? '');
  return h('article', { class: 'viewer-doc', dataset: { path: spec.path || '' } },
    h('h2', {}, tab.title),
    spec.path ? h('p', { class: 'viewer-doc-path' }, `${t('viewer.path')}: ${spec.path}`) : null,
    spec.unreadable ? h('p', { class: 'muted' }, t('viewer.unreadable')) : h('pre', { class: 'viewer-doc-text' }, text));
}

function emptyState() {
  return h('div', { class: 'viewer-empty' },
    h('img', { src: themedImage('hero.svg'), dataset: { themedImg: 'hero.svg' }, alt: '' }),
    h('h2', { dataset: { i18n: 'viewer.empty_title' } }, t('viewer.empty_title')),
    h('p', { dataset: { i18n: 'viewer.empty_lead' } }, t('viewer.empty_lead')));
}

// ---------------------------------------------------------------- side area

const SIDE = [
  { id: 'library', module: '../library/browser.js', icon: 'library' },
  { id: 'dm_screen', module: './dm_screen.js', icon: 'screen' },
  { id: 'sessions', module: './sessions.js', icon: 'sessions' },
  { id: 'npc_chat', module: './npc_chat.js', icon: 'chat' },
];
const sideState = new Map();   // id → {panel, status: 'loading' | 'ready' | 'wip'}
let sideActive = null;

function buildSide() {
  const tabs = $('#side-tabs');
  tabs.replaceChildren(...SIDE.map((s) => h('button', {
    type: 'button', role: 'tab', class: 'side-tab', id: `side-tab-${s.id}`, 'aria-selected': 'false',
    'aria-controls': `side-panel-${s.id}`, tabindex: '-1', dataset: { side: s.id } },
  h('img', { src: new URL(`../../assets/img/icons/${s.icon}.svg`, import.meta.url).href, alt: '' }),
  h('span', { dataset: { i18n: `viewer.${s.id}` } }, t(`viewer.${s.id}`)))));
  tabs.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-side]');
    if (btn) showSide(btn.dataset.side);
  });
  tabs.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    const at = SIDE.findIndex((s) => s.id === sideActive);
    const next = SIDE[(at + (e.key === 'ArrowRight' ? 1 : -1) + SIDE.length) % SIDE.length];
    e.preventDefault();
    showSide(next.id);
    document.getElementById(`side-tab-${next.id}`)?.focus();
  });
}

async function showSide(id) {
  const def = SIDE.find((s) => s.id === id);
  if (!def) return;
  sideActive = id;
  for (const btn of document.querySelectorAll('[data-side]')) {
    const on = btn.dataset.side === id;
    btn.setAttribute('aria-selected', String(on));
    btn.tabIndex = on ? 0 : -1;
  }
  const host = $('#side-panel');
  for (const { panel } of sideState.values()) panel.hidden = true;
  let state = sideState.get(id);
  if (state) {
    state.panel.hidden = false;
    return;
  }
  const panel = h('div', { class: 'side-section', id: `side-panel-${id}`, role: 'tabpanel',
                           'aria-labelledby': `side-tab-${id}`, dataset: { sideSection: id } });
  state = { panel, status: 'loading' };
  sideState.set(id, state);
  host.append(panel);
  try {
    const mod = await import(def.module);
    if (typeof mod.mount !== 'function') throw new Error('mount() is missing');
    await mod.mount(panel, ctx);
    state.status = 'ready';
  } catch (err) {
    console.warn(`[viewer] side section "${id}" unavailable:`, err);
    state.status = 'wip';
    state.error = err;
    panel.replaceChildren(wipPlaceholder({ name: t(`viewer.${id}`), kind: 'section', error: err }));
  }
}

function setSideVisible(on) {
  $('#viewer-body').classList.toggle('side-hidden', !on);
  $('#side-toggle').setAttribute('aria-pressed', String(on));
}

// ---------------------------------------------------------------- language

async function syncLang() {
  let stored = null;
  try {
    stored = await api.get_setting('lang');
  } catch { /* keep the current language */ }
  setLang(normalizeLang(stored));
}

function onLangChanged() {
  applyTexts(document);
  $('#viewer-title').textContent = t(isPopout ? 'viewer.popout_title' : 'viewer.title');
  for (const [id, state] of sideState) {
    if (state.status === 'wip') state.panel.replaceChildren(wipPlaceholder({ name: t(`viewer.${id}`), kind: 'section', error: state.error }));
  }
  if (!tabsModule) ownTabs.render();
  bus.dispatchEvent(new CustomEvent('lang-changed', { detail: { lang: getLang() } }));
}

// ---------------------------------------------------------------- start

async function start() {
  initStoredTheme();
  applyTexts(document);
  await syncLang();
  applyTexts(document);
  $('#viewer-title').textContent = t(isPopout ? 'viewer.popout_title' : 'viewer.title');
  document.documentElement.dataset.viewerMode = isPopout ? 'popout' : 'viewer';
  i18nEvents.addEventListener('lang-changed', onLangChanged);
  followBackend(bus);
  // The language may be switched in the main window meanwhile.
  window.addEventListener('focus', () => { syncLang(); });

  $('#side-toggle').addEventListener('click', () => {
    setSideVisible($('#viewer-body').classList.contains('side-hidden'));
  });
  setSideVisible(!isPopout);
  buildSide();
  showSide(SIDE[0].id);

  try {
    const mod = await import('./tabs.js');
    if (typeof mod.openTab !== 'function') throw new Error('openTab() is missing');
    if (typeof mod.init === 'function') await mod.init(ctx);
    tabsModule = mod;
  } catch (err) {
    console.warn('[viewer] tabs module unavailable, using simple tabs:', err);
    tabsModule = null;
    ownTabs.render();
  }
  document.documentElement.dataset.karveltReady = '1';
  markReady();
  // The dice belong at every table, the viewer's included; they never hold up the
  // viewer's start.
  import('../widgets/dice.js')
    .then((dice) => dice.mount(document.getElementById('dice-slot'), ctx))
    .catch((err) => console.warn('[viewer] dice widget unavailable:', err));
}

window.karveltViewer = { ctx, openTab };

start().catch((err) => {
  console.error('[viewer] start failed', err);
  ownTabs.render();
  document.documentElement.dataset.karveltReady = '1';
  markReady();
  // The dice belong at every table, the viewer's included; they never hold up the
  // viewer's start.
  import('../widgets/dice.js')
    .then((dice) => dice.mount(document.getElementById('dice-slot'), ctx))
    .catch((err) => console.warn('[viewer] dice widget unavailable:', err));
});
