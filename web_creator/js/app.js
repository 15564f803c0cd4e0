// The front page's frame: sidebar with the creator modules and the gear, top bar with
// the panels, the slots for the widgets, the settings dialog, the quit question, the
// changelog on a new version and the seasonal look.
//
// Everything inside the frame is a module loaded on demand, by one contract:
//   js/creators/<type>.js   mount(container, ctx) → {load(record), isDirty(), unmount()}
//   js/panels/<name>.js     open(ctx)
//   js/settings/<id>.js     render(container, ctx)  (may answer a cleanup function)
//   js/widgets/<name>.js    mount(slot, ctx)
// A module that is missing, fails to load or throws shows the "in Arbeit" card; the
// frame itself never breaks because of one.
//
// ctx (js/context.js) with openCreator(type, record) on top; `bus` carries
// 'library-changed', 'lang-changed' (detail {lang}), 'entity-saved' and
// 'module-changed' (detail {type}). The creator modules are the entity types of
// js/entity_types.js; the sidebar is built from that table.

import { api, transport } from './bridge.js';
import { followBackend, makeContext } from './context.js';
import { ENTITY_TYPES, TYPE_NAMES, entityType } from './entity_types.js';
import { applyTexts, getLang, i18nEvents, normalizeLang, registerTexts, setLang, t } from './i18n.js';
import frameTexts from './texts/frame.js';
import { installLobbyHooks } from './lobby_dm.js';
import { applyTheme, initTheme, themedImage, themeEvents } from './theme.js';
import { assetUrl, confirmDialog, h, openModal, toast, wipPlaceholder } from './ui.js';
import { pageEvents } from './page_events.js';
import './lib/table_texts.js';

registerTexts(frameTexts);
// The lobby's notifications and player list reach this window too.
installLobbyHooks();

export const MODULES = TYPE_NAMES;
export const PANELS = ['changelog', 'feedback', 'ai_dm', 'load', 'encounter'];
export const SETTINGS_SECTIONS = ['tools', 'design', 'language', 'archive', 'ai', 'about'];

const ctx = makeContext({ openCreator });
const { bus } = ctx;

const $ = (sel) => document.querySelector(sel);
const workspace = () => $('#workspace');

// ---------------------------------------------------------------- quit question

// Defined before anything is awaited: the back end may ask while the page is still
// starting. It must return at once; the answer comes from the dialog.
let quitDialog = null;

function currentIsDirty() {
  try {
    return Boolean(current?.instance?.isDirty?.());
  } catch {
    return false;
  }
}

window.__handleQuitRequest = () => {
  if (quitDialog?.open) {
    quitDialog.element.querySelector('#quit-yes')?.focus();
    return;
  }
  const body = h('div', {},
    h('p', { class: 'modal-text' }, t('quit.message')),
    currentIsDirty() ? h('p', { class: 'modal-text modal-warn' }, t('quit.dirty')) : null);
  quitDialog = openModal({
    title: t('quit.title'),
    body,
    className: 'modal-quit',
    initialFocus: '#quit-no',
    actions: [
      { label: t('quit.no'), kind: 'secondary', id: 'quit-no', value: false },
      {
        label: t('quit.yes'), kind: 'danger', id: 'quit-yes', value: true,
        onClick: async () => {
          try {
            await api.confirm_quit();
          } catch (err) {
            // No status: the back end went away while answering, which is the quit.
            if (err?.status !== undefined) toast(t('quit.failed', { error: err.message }), 'error');
          }
        },
      },
    ],
    onClose: () => { quitDialog = null; },
  });
};

// ---------------------------------------------------------------- update progress

// The back end reports an update download as window.updateProgress(percent): whole
// percents while it loads, 100 when done, -1 when it failed. The frame shows it in
// one toast and passes it on as 'update-progress' (detail {percent}) for modules.
let updateToast = null;

window.updateProgress = (value) => {
  const percent = Number(value);
  bus.dispatchEvent(new CustomEvent('update-progress', { detail: { percent } }));
  if (!Number.isFinite(percent)) return;
  if (percent < 0) {
    updateToast?.close();
    updateToast = null;
    toast(t('update.failed'), 'error');
    return;
  }
  const text = percent >= 100 ? t('update.done') : t('update.progress', { percent: Math.round(percent) });
  if (updateToast?.element.isConnected) updateToast.element.querySelector('.toast-text').textContent = text;
  else updateToast = toast(text, 'info', { timeout: 0 });
  updateToast.element.id = 'update-progress';
  if (percent >= 100) {
    const done = updateToast;
    setTimeout(() => done.close(), 8000);
  }
};

// The About section has started a download ('update-started' on the bus): the same
// toast says so until the first percent arrives.
bus.addEventListener('update-started', () => {
  if (updateToast?.element.isConnected) return;
  updateToast = toast(t('about.update_started'), 'info', { timeout: 0 });
  updateToast.element.id = 'update-progress';
});

// ---------------------------------------------------------------- creator modules

let current = null;      // {type, instance} of the mounted module; null on the home page
let mountSeq = 0;        // the latest switch wins when loads overlap

function moduleName(type) {
  return t(entityType(type)?.textKey ?? `module.${type}`);
}

function markNav(type) {
  for (const btn of document.querySelectorAll('[data-module]')) {
    if (btn.dataset.module === type) btn.setAttribute('aria-current', 'page');
    else btn.removeAttribute('aria-current');
  }
  const crumb = $('#crumb');
  if (crumb) {
    crumb.dataset.crumb = type || 'home';
    crumb.textContent = type ? moduleName(type) : t('app.home');
  }
  document.documentElement.dataset.currentModule = type || 'home';
}

// Asks before unsaved work is thrown away; answers whether the current module is gone.
async function leaveCurrent() {
  if (!current) return true;
  if (currentIsDirty()) {
    const discard = await confirmDialog({
      title: t('dirty.title'), message: t('dirty.message'), yes: t('dirty.discard'), no: t('dirty.keep'),
      danger: true, className: 'modal-dirty', yesId: 'dirty-discard', noId: 'dirty-keep',
    });
    if (!discard) return false;
  }
  try {
    current.instance?.unmount?.();
  } catch (err) {
    console.error('[frame] unmount failed', err);
  }
  current = null;
  return true;
}

function loadingCard() {
  return h('div', { class: 'loading-card', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }),
    h('span', {}, t('common.loading')));
}

async function showModule(type, record) {
  if (!MODULES.includes(type)) {
    toast(t('module.unknown', { name: type }), 'error');
    return false;
  }
  if (current && current.type === type) {
    if (record !== undefined && record !== null) return loadInto(record);
    return true;
  }
  if (!(await leaveCurrent())) return false;
  const seq = ++mountSeq;
  markNav(type);
  const ws = workspace();
  ws.replaceChildren(loadingCard());
  let mod;
  try {
    mod = await import(`./creators/${type}.js`);
    if (typeof mod.mount !== 'function') throw new Error('mount() is missing');
  } catch (err) {
    if (seq !== mountSeq) return false;
    showWip(ws, type, err);
    return false;
  }
  if (seq !== mountSeq) return false;
  const container = h('section', { class: 'module-host', dataset: { moduleHost: type } });
  ws.replaceChildren(container);
  let instance;
  try {
    instance = (await mod.mount(container, ctx)) || {};
  } catch (err) {
    if (seq === mountSeq) showWip(ws, type, err);
    return false;
  }
  if (seq !== mountSeq) {
    try { instance.unmount?.(); } catch { /* a newer module took over */ }
    return false;
  }
  current = { type, instance };
  bus.dispatchEvent(new CustomEvent('module-changed', { detail: { type } }));
  if (record !== undefined && record !== null) await loadInto(record, { fresh: true });
  return true;
}

function showWip(ws, type, err) {
  if (err) console.warn(`[frame] creator "${type}" unavailable:`, err);
  current = { type, instance: null };
  ws.replaceChildren(h('section', { class: 'module-host module-wip', dataset: { moduleHost: type } },
    wipPlaceholder({ name: moduleName(type), kind: 'module', error: err })));
  bus.dispatchEvent(new CustomEvent('module-changed', { detail: { type } }));
}

// A module mounted for this very record holds no work of the user's yet.
async function loadInto(record, { fresh = false } = {}) {
  const inst = current?.instance;
  if (!inst?.load) return false;
  if (!fresh && currentIsDirty()) {
    const discard = await confirmDialog({
      title: t('dirty.title'), message: t('dirty.message'), yes: t('dirty.discard'), no: t('dirty.keep'),
      danger: true, className: 'modal-dirty', yesId: 'dirty-discard', noId: 'dirty-keep',
    });
    if (!discard) return false;
  }
  try {
    await inst.load(record);
    return true;
  } catch (err) {
    toast(t('common.error', { error: err?.message || String(err) }), 'error');
    return false;
  }
}

// Switches to a creator module and hands it a record (from the library, the load
// panel, the AI). Answers whether the record reached the module.
export function openCreator(type, record) {
  return showModule(type, record);
}

async function showHome() {
  if (!(await leaveCurrent())) return false;
  ++mountSeq;
  markNav(null);
  workspace().replaceChildren(renderHome());
  bus.dispatchEvent(new CustomEvent('module-changed', { detail: { type: null } }));
  return true;
}

function renderHome() {
  const cards = ENTITY_TYPES.map(({ type, icon, textKey, descKey }) => h('li', {},
    h('button', { type: 'button', class: 'module-card', dataset: { openModule: type } },
      h('img', { class: 'module-card-icon', src: assetUrl(`assets/img/icons/${icon}.svg`), alt: '' }),
      h('span', { class: 'module-card-name', dataset: { i18n: textKey } }, t(textKey)),
      h('span', { class: 'module-card-desc', dataset: { i18n: descKey } }, t(descKey)))));
  const season = document.documentElement.dataset.theme;
  const home = h('div', { class: 'home', id: 'home' },
    h('section', { class: 'home-hero' },
      h('div', { class: 'home-intro' },
        h('p', { class: 'home-kicker', dataset: { i18n: 'home.kicker' } }, t('home.kicker')),
        h('h1', { class: 'home-title', dataset: { i18n: 'home.title' } }, t('home.title')),
        h('p', { class: 'home-lead', dataset: { i18n: 'home.lead' } }, t('home.lead')),
        h('p', { class: 'home-season', id: 'home-season', hidden: season !== 'halloween' && season !== 'christmas',
                 dataset: { i18n: season === 'christmas' ? 'home.season.christmas' : 'home.season.halloween' } },
          t(season === 'christmas' ? 'home.season.christmas' : 'home.season.halloween'))),
      h('img', { class: 'home-art', dataset: { themedImg: 'hero.svg' }, src: themedImage('hero.svg'), alt: '' })),
    h('ul', { class: 'module-grid' }, cards,
      h('li', { class: 'home-note' },
        h('h2', { dataset: { i18n: 'home.tools' } }, t('home.tools')),
        h('p', { dataset: { i18n: 'home.tools.text' } }, t('home.tools.text')))));
  home.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-open-module]');
    if (btn) showModule(btn.dataset.openModule);
  });
  return home;
}

function updateSeasonLine() {
  const line = $('#home-season');
  if (!line) return;
  const theme = document.documentElement.dataset.theme;
  line.hidden = theme !== 'halloween' && theme !== 'christmas';
  line.dataset.i18n = theme === 'christmas' ? 'home.season.christmas' : 'home.season.halloween';
  line.textContent = t(line.dataset.i18n);
}

// ---------------------------------------------------------------- top-bar panels

async function openPanel(name, options) {
  let mod;
  try {
    mod = await import(`./panels/${name}.js`);
    if (typeof mod.open !== 'function') throw new Error('open() is missing');
  } catch (err) {
    console.warn(`[frame] panel "${name}" unavailable:`, err);
    return openModal({
      title: t(`top.${name}`), className: 'modal-wip',
      body: wipPlaceholder({ name: t(`top.${name}`), kind: 'panel', error: err }),
      actions: [{ label: t('common.close'), kind: 'primary' }],
    });
  }
  try {
    return await mod.open(ctx, options);
  } catch (err) {
    toast(t('common.error', { error: err?.message || String(err) }), 'error');
    return null;
  }
}

// The next "window-opened" event's window id, or null after `ms`.
function nextWindowOpened(ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => { pageEvents.removeEventListener('window-opened', on); resolve(null); }, ms);
    function on(e) {
      if (e.detail?.kind !== 'viewer' || typeof e.detail.id !== 'string') return;
      clearTimeout(timer);
      pageEvents.removeEventListener('window-opened', on);
      resolve(e.detail.id);
    }
    pageEvents.addEventListener('window-opened', on);
  });
}

// In the desktop the back end opens the viewer window. In a browser the new window is
// a page the browser has to show: a tab is opened at once (while the click still
// counts, so no pop-up blocker stops it) and sent to the viewer's page as soon as the
// back end names the window.
async function openViewer() {
  const inBrowser = transport === 'http';
  const tab = inBrowser ? window.open('', '_blank') : null;
  const named = inBrowser ? nextWindowOpened(5000) : null;
  try {
    await api.open_viewer();
  } catch (err) {
    tab?.close();
    toast(t('viewer.failed', { error: err?.message || String(err) }), 'error');
    return;
  }
  if (!inBrowser) return;
  const id = await named;
  if (!id) {
    tab?.close();
    toast(t('viewer.failed', { error: t('vt.no_window') }), 'error');
    return;
  }
  const url = new URL(`viewer.html?window=${encodeURIComponent(id)}`, location.href).href;
  if (tab && !tab.closed) {
    tab.location.href = url;
    return;
  }
  openModal({
    title: t('top.viewer'),
    body: h('p', { class: 'modal-text' }, h('a', { href: url, target: '_blank', rel: 'opener', id: 'viewer-link' }, t('vt.open_link'))),
    actions: [{ label: t('common.close'), kind: 'primary' }],
  });
}

// ---------------------------------------------------------------- settings

let settingsView = null;   // {handle, section, cleanup, seq, nav, panel}

function openSettings(section = SETTINGS_SECTIONS[0]) {
  if (settingsView?.handle.open) {
    showSection(section);
    return settingsView.handle;
  }
  const nav = h('div', { class: 'settings-nav', role: 'tablist', 'aria-orientation': 'vertical',
                         dataset: { i18nAriaLabel: 'settings.sections' }, 'aria-label': t('settings.sections') },
    SETTINGS_SECTIONS.map((id) => h('button', {
      type: 'button', role: 'tab', class: 'settings-tab', id: `settings-tab-${id}`, 'aria-controls': 'settings-panel',
      'aria-selected': 'false', tabindex: '-1', dataset: { section: id } },
      h('span', { dataset: { i18n: `settings.${id}` } }, t(`settings.${id}`)))));
  const panel = h('div', { class: 'settings-panel', id: 'settings-panel', role: 'tabpanel', tabindex: '0' });
  nav.addEventListener('click', (e) => {
    const tab = e.target.closest('[data-section]');
    if (tab) showSection(tab.dataset.section);
  });
  nav.addEventListener('keydown', (e) => {
    const keys = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 };
    let at = SETTINGS_SECTIONS.indexOf(settingsView?.section);
    if (e.key in keys) at = (at + keys[e.key] + SETTINGS_SECTIONS.length) % SETTINGS_SECTIONS.length;
    else if (e.key === 'Home') at = 0;
    else if (e.key === 'End') at = SETTINGS_SECTIONS.length - 1;
    else return;
    e.preventDefault();
    showSection(SETTINGS_SECTIONS[at]);
    nav.querySelector(`[data-section="${SETTINGS_SECTIONS[at]}"]`)?.focus();
  });
  const handle = openModal({
    title: t('settings.title'),
    className: 'modal-settings',
    body: h('div', { class: 'settings-layout' }, nav, panel),
    onClose: () => {
      runCleanup();
      settingsView = null;
    },
  });
  handle.element.querySelector('.modal-title').dataset.i18n = 'settings.title';
  settingsView = { handle, section: null, cleanup: null, seq: 0, nav, panel };
  showSection(section);
  nav.querySelector(`[data-section="${section}"]`)?.focus();
  return handle;
}

function runCleanup() {
  const cleanup = settingsView?.cleanup;
  if (!cleanup) return;
  settingsView.cleanup = null;
  try {
    if (typeof cleanup === 'function') cleanup();
    else (cleanup.unmount || cleanup.destroy)?.call(cleanup);
  } catch (err) {
    console.error('[frame] settings cleanup failed', err);
  }
}

async function showSection(id, { force = false } = {}) {
  const view = settingsView;
  if (!view || !SETTINGS_SECTIONS.includes(id)) return;
  if (view.section === id && !force) return;
  runCleanup();
  view.section = id;
  const seq = ++view.seq;
  for (const tab of view.nav.querySelectorAll('[data-section]')) {
    const on = tab.dataset.section === id;
    tab.setAttribute('aria-selected', String(on));
    tab.tabIndex = on ? 0 : -1;
  }
  view.panel.setAttribute('aria-labelledby', `settings-tab-${id}`);
  view.panel.dataset.section = id;
  // Re-rendering the same section (language switch): the old content stays until the
  // new one is complete, so the dialog does not flicker.
  const old = force ? [...view.panel.children] : [];
  if (!force) view.panel.replaceChildren(loadingCard());
  const container = h('div', { class: 'settings-section', dataset: { sectionBody: id }, hidden: force });
  try {
    const mod = await import(`./settings/${id}.js`);
    if (typeof mod.render !== 'function') throw new Error('render() is missing');
    if (seq !== view.seq || settingsView !== view) return;
    if (force) view.panel.append(container);
    else view.panel.replaceChildren(container);
    const cleanup = await mod.render(container, ctx);
    if (seq !== view.seq || settingsView !== view) {
      if (typeof cleanup === 'function') cleanup();
      return;
    }
    for (const node of old) node.remove();
    container.hidden = false;
    view.cleanup = cleanup || null;
  } catch (err) {
    if (seq !== view.seq || settingsView !== view) return;
    console.warn(`[frame] settings section "${id}" unavailable:`, err);
    view.panel.replaceChildren(wipPlaceholder({ name: t(`settings.${id}`), kind: 'section', error: err }));
  }
}

// ---------------------------------------------------------------- widgets

const WIDGETS = [
  { slot: '#model-badge-slot', file: 'model_badge', wip: 'wip.model_badge', icon: 'ai_dm', shape: 'pill' },
  { slot: '#chat-slot', file: 'rules_chat', wip: 'wip.chat', icon: 'chat', shape: 'round' },
  { slot: '#dice-slot', file: 'dice', wip: 'wip.dice', icon: 'dice', shape: 'round' },
];

async function mountWidget({ slot, file, wip, icon, shape }) {
  const el = $(slot);
  if (!el) return;
  try {
    const mod = await import(`./widgets/${file}.js`);
    if (typeof mod.mount !== 'function') throw new Error('mount() is missing');
    el.replaceChildren();
    await mod.mount(el, ctx);
    el.dataset.widget = 'ready';
  } catch (err) {
    console.warn(`[frame] widget "${file}" unavailable:`, err);
    el.dataset.widget = 'wip';
    const label = h('span', { class: 'widget-wip-label', dataset: { i18n: wip } }, t(wip));
    el.replaceChildren(h('span', {
      class: `widget-wip widget-wip-${shape}`, tabindex: '0', role: 'note',
      dataset: { i18nTitle: wip }, title: t(wip) },
    h('img', { src: assetUrl(`assets/img/icons/${icon}.svg`), alt: '' }),
    shape === 'pill' ? label : h('span', { class: 'wip-dot', 'aria-hidden': 'true' }),
    shape === 'pill' ? null : h('span', { class: 'visually-hidden', dataset: { i18n: wip } }, t(wip))));
  }
}

// ---------------------------------------------------------------- changelog on a new version

async function changelogOnNewVersion() {
  let version, seen;
  try {
    [version, seen] = await Promise.all([api.get_version(), api.get_setting('last_seen_version')]);
  } catch {
    return;
  }
  if (typeof version !== 'string' || !version || seen === version) return;
  await openPanel('changelog', { auto: true });
  try {
    await api.set_setting('last_seen_version', version);
  } catch { /* shown again next start */ }
}

// ---------------------------------------------------------------- language

function onLangChanged() {
  applyTexts(document);
  markNav(current?.type || null);
  updateSeasonLine();
  if (current && !current.instance) showWip(workspace(), current.type);
  if (settingsView?.handle.open) {
    applyTexts(settingsView.handle.element);
    showSection(settingsView.section, { force: true });
  }
  bus.dispatchEvent(new CustomEvent('lang-changed', { detail: { lang: getLang() } }));
}

// ---------------------------------------------------------------- wiring

// The sidebar's creator buttons, one per entity type; their texts come with
// applyTexts().
function buildModuleNav() {
  const list = $('#module-list');
  if (!list) return;
  list.replaceChildren(...ENTITY_TYPES.map(({ type, icon, textKey, descKey }) => h('li', {},
    h('button', { type: 'button', class: 'nav-item', dataset: { module: type, i18nTitle: descKey } },
      h('img', { class: 'nav-icon', src: assetUrl(`assets/img/icons/${icon}.svg`), alt: '' }),
      h('span', { class: 'nav-label', dataset: { i18n: textKey } })))));
}

function bindFrame() {
  buildModuleNav();
  // The skip link moves the focus only; the address keeps its fragment free for the
  // bridge (#token=, #popout).
  $('.skip-link')?.addEventListener('click', (e) => {
    e.preventDefault();
    workspace().focus();
  });
  $('#brand')?.addEventListener('click', () => showHome());
  $('#module-list')?.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-module]');
    if (btn) showModule(btn.dataset.module);
  });
  $('#module-list')?.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const items = [...document.querySelectorAll('#module-list [data-module]')];
    const at = items.indexOf(document.activeElement);
    if (at < 0) return;
    e.preventDefault();
    items[(at + (e.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length].focus();
  });
  $('#settings-button')?.addEventListener('click', () => openSettings());
  $('#topbar')?.addEventListener('click', (e) => {
    const btn = e.target.closest('button');
    if (!btn || btn.getAttribute('aria-disabled') === 'true') return;
    if (btn.dataset.panel) openPanel(btn.dataset.panel);
    else if (btn.dataset.action === 'viewer') openViewer();
  });
  i18nEvents.addEventListener('lang-changed', onLangChanged);
  themeEvents.addEventListener('theme-changed', updateSeasonLine);
  followBackend(bus);
}

async function start() {
  bindFrame();
  applyTexts(document);
  let stored = null;
  try {
    stored = await api.get_setting('lang');
  } catch (err) {
    console.warn('[frame] language setting unreadable', err);
  }
  setLang(normalizeLang(stored));
  applyTexts(document);
  if (!current) await showHome();
  document.documentElement.dataset.karveltReady = '1';
  await Promise.allSettled([
    initTheme(api).catch(() => applyTheme('standard')).finally(() => {
      document.documentElement.dataset.themeChecked = '1';
    }),
    ...WIDGETS.map(mountWidget),
    changelogOnNewVersion(),
  ]);
}

// Exposed for the page's own scripts and for the browser tests.
window.karvelt = { ctx, openCreator, openPanel, openSettings, showHome };

start().catch((err) => {
  console.error('[frame] start failed', err);
  document.documentElement.dataset.karveltReady = '1';
  toast(t('app.start_failed', { error: err?.message || String(err) }), 'error');
});
