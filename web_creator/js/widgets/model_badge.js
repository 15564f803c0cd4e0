// The model badge below the top bar: shows what will really answer the rules chat and
// the DM assistant, and lets the user pick the Ollama model.
//
// What answers (the back end's order): Groq when a key is set and its client is up;
// otherwise the local Ollama server when it runs with a model (the one chosen in the
// setting `karvelt_ai_model`, else the first installed one); otherwise nothing, and
// the badge says so and leads to Settings → KI. The choice of an Ollama model is kept
// in `karvelt_ai_model` ("groq" or an Ollama model's name), which the back end reads
// on every Ollama request; with a Groq key it is the model that steps in when Groq
// refuses for its rate limit.
//
// The badge looks again when its window gets the focus, when the AI settings change
// ('ai-changed' on ctx.bus) and when any window stores the model setting.
import { h } from '../ui.js';
import { ensureAiStyles, openAiSettings, t } from '../lib/ai_ui.js';
import { t as tableT } from '../lib/table_texts.js';
import { pageEvents } from '../page_events.js';

const KEY = 'karvelt_ai_model';

// {kind: 'groq' | 'ollama' | 'none', model}: what answers, given what the back end said.
export function answering({ key, ollama, chosen }) {
  if (key?.has_key && key?.connected) return { kind: 'groq', model: 'groq' };
  const models = Array.isArray(ollama?.models) ? ollama.models.filter((m) => typeof m === 'string') : [];
  if (ollama?.running && models.length) {
    return { kind: 'ollama', model: chosen && chosen !== 'groq' && models.includes(chosen) ? chosen : models[0] };
  }
  return { kind: 'none', model: '' };
}

export function mount(slot, ctx) {
  ensureAiStyles();
  let chosen = 'groq';
  let key = null;
  let ollama = { running: false, models: [] };
  let now = { kind: 'none', model: '' };
  let checked = false;

  const btn = h('button', { type: 'button', class: 'ai-badge-btn', id: 'ai-model-badge', 'aria-haspopup': 'menu',
    'aria-expanded': 'false', 'aria-controls': 'ai-model-menu', title: t('ai.badge.choose') });
  const menu = h('ul', { class: 'ai-badge-menu', id: 'ai-model-menu', role: 'menu', hidden: true });

  const label = () => {
    if (!checked) return t('common.loading');
    if (now.kind === 'groq') return t('ai.badge.groq');
    if (now.kind === 'ollama') return t('ai.badge.ollama', { model: now.model });
    return tableT('badge.none');
  };

  const paint = () => {
    btn.dataset.kind = checked ? now.kind : 'checking';
    btn.dataset.model = now.model;
    btn.dataset.chosen = chosen;
    btn.textContent = label();
    btn.title = now.kind === 'none' && checked ? tableT('badge.none.tip') : t('ai.badge.choose');
    btn.setAttribute('aria-label', `${t('ai.badge.label')}: ${label()}`);
  };

  const refresh = async () => {
    const [k, o, c] = await Promise.all([
      ctx.api.get_ai_key_status().catch(() => null),
      ctx.api.get_ollama_status().catch(() => null),
      ctx.api.get_setting(KEY).catch(() => null),
    ]);
    key = k;
    ollama = o && typeof o === 'object' ? o : { running: false, models: [] };
    chosen = typeof c === 'string' && c ? c : 'groq';
    now = answering({ key, ollama, chosen });
    checked = true;
    paint();
    if (!menu.hidden) renderMenu();
  };

  const choose = async (next) => {
    closeMenu();
    if (next === chosen) return;
    const before = chosen;
    chosen = next;
    let ok = false;
    try { ok = await ctx.api.set_setting(KEY, next); } catch { ok = false; }
    if (!ok) chosen = before;
    now = answering({ key, ollama, chosen });
    paint();
    if (ok) ctx.toast?.(t('ai.badge.saved', { model: next === 'groq' ? t('ai.badge.groq') : t('ai.badge.ollama', { model: next }) }), 'success');
    else ctx.toast?.(tableT('badge.save_failed'), 'error');
  };

  const item = (value, text, checkedNow) => h('li', { role: 'none' },
    h('button', { type: 'button', role: 'menuitemradio', 'aria-checked': String(checkedNow), dataset: { model: value },
      onclick: () => choose(value) }, text));
  const note = (text) => h('li', { role: 'none', class: 'ai-badge-note' }, text);

  function renderMenu() {
    const items = [];
    const models = Array.isArray(ollama?.models) ? ollama.models.filter((m) => typeof m === 'string') : [];
    if (key?.has_key) {
      items.push(note(key.connected ? tableT('badge.groq.on') : tableT('badge.groq.off')));
      items.push(item('groq', tableT('badge.groq.default'), chosen === 'groq'));
    } else {
      items.push(note(tableT('badge.groq.none')));
    }
    for (const m of models) items.push(item(m, t('ai.badge.ollama', { model: m }), now.kind === 'ollama' ? now.model === m : chosen === m));
    if (chosen !== 'groq' && !models.includes(chosen)) items.push(item(chosen, t('ai.badge.missing', { model: chosen }), false));
    if (!ollama?.running) items.push(note(t('ai.badge.no_ollama')));
    else if (models.length) items.push(note(t('ai.badge.hint')));
    items.push(h('li', { role: 'none' }, h('button', { type: 'button', role: 'menuitem', class: 'ai-badge-settings',
      onclick: () => { closeMenu(); openAiSettings(); } }, t('ai.open_settings'))));
    menu.replaceChildren(...items);
  }

  const onOutside = (e) => {
    if (!slot.contains(e.target)) closeMenu();
  };
  function closeMenu() {
    menu.hidden = true;
    btn.setAttribute('aria-expanded', 'false');
    document.removeEventListener('mousedown', onOutside, true);
  }
  const openMenu = async () => {
    await refresh();
    // Nothing can answer: the way to set something up is the only useful thing here.
    if (now.kind === 'none' && openAiSettings()) return;
    renderMenu();
    menu.hidden = false;
    btn.setAttribute('aria-expanded', 'true');
    document.addEventListener('mousedown', onOutside, true);
    (menu.querySelector('[aria-checked="true"]') || menu.querySelector('button'))?.focus();
  };

  btn.addEventListener('click', () => (menu.hidden ? openMenu() : closeMenu()));
  menu.addEventListener('keydown', (e) => {
    const items = [...menu.querySelectorAll('button')];
    const at = items.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      closeMenu();
      btn.focus();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      items[(at + (e.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length]?.focus();
    }
  });
  const onLang = () => {
    paint();
    if (!menu.hidden) renderMenu();
  };
  const onSetting = (e) => { if (e.detail?.key === KEY) refresh(); };
  const onFocus = () => refresh();
  ctx.bus?.addEventListener('lang-changed', onLang);
  ctx.bus?.addEventListener('ai-changed', onFocus);
  pageEvents.addEventListener('setting-changed', onSetting);
  window.addEventListener('focus', onFocus);

  slot.append(h('div', { class: 'ai-badge' }, btn, menu));
  paint();
  refresh();
  return {
    refresh,
    unmount: () => {
      closeMenu();
      ctx.bus?.removeEventListener('lang-changed', onLang);
      ctx.bus?.removeEventListener('ai-changed', onFocus);
      pageEvents.removeEventListener('setting-changed', onSetting);
      window.removeEventListener('focus', onFocus);
      slot.replaceChildren();
    },
  };
}
