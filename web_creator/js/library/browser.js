// The library browser: one card per entry (name and preview image) from
// get_all_library_files_optimized, a tab per category, a name filter. The session
// logs, which the all-files listing leaves out (they live in `others`), come from
// get_library_category_details and have a tab of their own. It refreshes itself when
// the library changed ('library-changed', which the back end sends to every window
// after every write, and 'entity-saved' on ctx.bus) and, in a viewer, when its window
// gets the focus again.
//
// mount(container, ctx, {onOpen(card), compact}) → {refresh(), unmount(), element}
// Without onOpen a card opens in a viewer tab (ctx.openTab) or in its creator
// (ctx.openCreator).
import { h } from '../ui.js';
import { LISTING_FOLDERS } from '../entity_types.js';
import { ensureLibraryStyles, errorText, resolveImage, t } from './common.js';
import { openInCreator, openInViewer } from './open_entry.js';
import '../lib/table_texts.js';

// The tabs in their order: the all-files listing's folders, then the session logs.
const SHOWN = [...LISTING_FOLDERS, 'others'];

const PAGE = 120;  // cards drawn at once; more on request

export function mount(container, ctx, options = {}) {
  ensureLibraryStyles();
  const onOpen = options.onOpen || ((card) => (ctx.openTab ? openInViewer(ctx, card) : openInCreator(ctx, card)));
  let listing = null;
  let category = 'all';
  let shown = PAGE;
  let seq = 0;

  const filter = h('input', { type: 'search', class: 'klib-filter', placeholder: t('lib.filter'),
                               'aria-label': t('lib.filter.label'), autocomplete: 'off' });
  const refreshBtn = h('button', { type: 'button', class: 'icon-btn klib-refresh', title: t('lib.refresh'),
                                   'aria-label': t('lib.refresh') }, '↻');
  const tabs = h('div', { class: 'klib-tabs', role: 'tablist', 'aria-label': t('lib.title') });
  const status = h('p', { class: 'klib-status', role: 'status' });
  const grid = h('ul', { class: 'klib-grid', role: 'list' });
  const more = h('button', { type: 'button', class: 'btn btn-ghost klib-more', hidden: true });
  const root = h('section', { class: `klib${options.compact ? ' klib-compact' : ''}`, dataset: { library: '' } },
    h('div', { class: 'klib-bar' }, filter, refreshBtn), tabs, status, grid, more);
  container.append(root);

  const observer = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        observer.unobserve(e.target);
        loadImage(e.target.querySelector('img'));
      }
    }, { rootMargin: '200px' })
    : null;

  function loadImage(img) {
    resolveImage(ctx.api, img.dataset.ref, img.dataset.entry).then((src) => {
      if (!src || !img.isConnected) return;
      img.src = src;
      img.closest('.klib-card')?.classList.add('has-image');
    });
  }

  function cardsOf(cat) {
    if (!listing) return [];
    const list = cat === 'all' ? SHOWN.flatMap((c) => listing[c] || []) : (listing[cat] || []);
    return list.filter((c) => c && typeof c.path === 'string');
  }

  function matches(card, needle) {
    return !needle || String(card.name ?? '').toLocaleLowerCase().includes(needle);
  }

  function renderTabs() {
    const needle = filter.value.trim().toLocaleLowerCase();
    tabs.replaceChildren(...['all', ...SHOWN].map((cat) => {
      const n = cardsOf(cat).filter((c) => matches(c, needle)).length;
      const on = cat === category;
      return h('button', { type: 'button', role: 'tab', class: 'klib-tab', 'aria-selected': String(on),
                           tabindex: on ? '0' : '-1', dataset: { category: cat } },
        h('span', {}, t(cat === 'all' ? 'lib.all' : `lib.cat.${cat}`)), h('span', { class: 'klib-tab-n' }, String(n)));
    }));
  }

  function card(c) {
    const img = h('img', { class: 'klib-img', alt: '', loading: 'lazy', dataset: { ref: c.imageUrl || '', entry: c.path } });
    const btn = h('button', { type: 'button', class: 'klib-card', title: c.path, 'aria-label': t('lib.open', { name: c.name }),
                              dataset: { path: c.path, category: c.type } },
      h('span', { class: 'klib-thumb' }, img, h('span', { class: 'klib-initial', 'aria-hidden': 'true' },
        String(c.name || '?').trim().charAt(0).toUpperCase() || '?')),
      h('span', { class: 'klib-name' }, String(c.name ?? '')),
      h('span', { class: 'klib-cat' }, t(`lib.cat.${c.type}`)));
    btn.addEventListener('click', () => onOpen(c));
    // The thumbnail is watched, not the image: an image without a source is not
    // laid out and would never come into view.
    if (c.imageUrl) {
      if (observer) observer.observe(btn.querySelector('.klib-thumb'));
      else loadImage(img);
    }
    return h('li', {}, btn);
  }

  function renderGrid() {
    const needle = filter.value.trim().toLocaleLowerCase();
    const list = cardsOf(category).filter((c) => matches(c, needle));
    observer?.disconnect();
    grid.replaceChildren(...list.slice(0, shown).map(card));
    more.hidden = list.length <= shown;
    more.textContent = t('lib.more', { n: Math.min(PAGE, list.length - shown) });
    if (!listing) return;
    status.textContent = list.length ? t('lib.count', { n: list.length })
      : needle ? t('lib.no_match', { filter: filter.value.trim() }) : t('lib.empty');
    root.dataset.count = String(list.length);
  }

  function render() {
    renderTabs();
    renderGrid();
  }

  async function refresh() {
    const mine = ++seq;
    if (!listing) status.textContent = t('lib.loading');
    root.dataset.state = 'loading';
    try {
      const [next, logs] = await Promise.all([
        ctx.api.get_all_library_files_optimized(),
        ctx.api.get_library_category_details('others').catch(() => []),
      ]);
      if (mine !== seq) return;
      listing = next && typeof next === 'object' ? { ...next } : {};
      listing.others = (Array.isArray(logs) ? logs : []).map((c) => (c && typeof c === 'object' ? { ...c, type: 'others' } : c));
      root.dataset.state = 'ready';
      render();
    } catch (err) {
      if (mine !== seq) return;
      root.dataset.state = 'error';
      status.textContent = t('lib.failed', { error: errorText(err) });
    }
  }

  tabs.addEventListener('click', (e) => {
    const btn = e.target.closest('[data-category]');
    if (!btn) return;
    category = btn.dataset.category;
    shown = PAGE;
    render();
  });
  tabs.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    const all = ['all', ...SHOWN];
    const at = all.indexOf(category);
    category = all[(at + (e.key === 'ArrowRight' ? 1 : -1) + all.length) % all.length];
    e.preventDefault();
    shown = PAGE;
    render();
    tabs.querySelector(`[data-category="${category}"]`)?.focus();
  });
  filter.addEventListener('input', () => { shown = PAGE; render(); });
  refreshBtn.addEventListener('click', () => refresh());
  more.addEventListener('click', () => { shown += PAGE; renderGrid(); });

  const onChanged = () => refresh();
  ctx.bus?.addEventListener('library-changed', onChanged);
  ctx.bus?.addEventListener('entity-saved', onChanged);
  const onFocus = () => { if (ctx.openTab) refresh(); };
  window.addEventListener('focus', onFocus);

  render();
  refresh();
  return {
    element: root,
    refresh,
    unmount() {
      ctx.bus?.removeEventListener('library-changed', onChanged);
      ctx.bus?.removeEventListener('entity-saved', onChanged);
      window.removeEventListener('focus', onFocus);
      observer?.disconnect();
      root.remove();
    },
  };
}
