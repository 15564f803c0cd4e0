// Encounter builder ("Encounter" in the top bar): a party by level, monsters from the
// library's creatures or typed in, rated by the 2014 rules (thresholds, multiplier,
// adventuring day) or by the 2024 XP budget. The maths is ../lib/encounter.js; the
// panel's last state is kept in localStorage.
import { el, translator, ensureStyles, dialog, toast } from '../creators/common.js';
import { folderOfType } from '../entity_types.js';
import * as E from '../lib/encounter.js';

const STORE_KEY = 'karvelt.encounter';

function loadState() {
  try {
    const s = JSON.parse(localStorage.getItem(STORE_KEY) || 'null');
    if (s && Array.isArray(s.party) && Array.isArray(s.monsters)) return { mode: s.mode === '2024' ? '2024' : '2014', party: s.party, monsters: s.monsters };
  } catch { /* start fresh */ }
  return { mode: '2014', party: [{ count: 4, level: 3 }], monsters: [] };
}

function saveState(s) {
  try { localStorage.setItem(STORE_KEY, JSON.stringify(s)); } catch { /* storage off */ }
}

export function open(ctx = {}) {
  ensureStyles();
  const t = translator(ctx);
  const state = loadState();
  const fmt = (n) => Number(n).toLocaleString(t('kc.lang') === 'en' ? 'en-US' : 'de-DE');
  const root = el('div', { class: 'kenc' });

  const partyList = el('ol', { class: 'kenc-rows' });
  const monsterList = el('ol', { class: 'kenc-rows' });
  const results = el('div', { class: 'kenc-results', 'aria-live': 'polite' });

  const modeButtons = ['2014', '2024'].map((m) => el('button', { type: 'button', class: 'kenc-mode', dataset: { mode: m }, 'aria-pressed': String(state.mode === m),
    onclick: () => { state.mode = m; for (const b of modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === m)); update(); } }, t(`kenc.mode.${m}`)));

  const update = () => { saveState(state); renderResults(); };

  const numberInput = (value, attrs, onchange) => {
    const i = el('input', { type: 'number', class: 'kdm-in-num', value, ...attrs });
    i.addEventListener('input', () => onchange(i.value));
    return i;
  };

  const renderParty = () => {
    partyList.textContent = '';
    state.party.forEach((r, idx) => {
      partyList.append(el('li', { class: 'kenc-row' },
        el('label', {}, t('kenc.count'), ' ', numberInput(r.count, { min: 0, max: 50, 'aria-label': t('kenc.count') }, (v) => { r.count = Number(v) || 0; update(); })),
        el('label', {}, t('kenc.level'), ' ', numberInput(r.level, { min: 1, max: 20, 'aria-label': t('kenc.level') }, (v) => { r.level = E.clampLevel(v); update(); })),
        el('button', { type: 'button', class: 'kc-icon kc-danger', 'aria-label': t('kc.rows.remove'), onclick: () => { state.party.splice(idx, 1); renderParty(); update(); } }, '×')));
    });
  };

  const crSelect = (value, onchange) => {
    const s = el('select', { 'aria-label': t('kenc.cr') }, el('option', { value: '' }, '—'), E.CR_VALUES.map((cr) => el('option', { value: cr }, `${cr} (${fmt(E.CR_XP[cr])} ${t('kc.xp')})`)));
    s.value = E.normalizeCr(value);
    s.addEventListener('change', () => onchange(s.value));
    return s;
  };

  const renderMonsters = () => {
    monsterList.textContent = '';
    if (!state.monsters.length) monsterList.append(el('li', { class: 'kdm-empty', text: t('kenc.noMonsters') }));
    state.monsters.forEach((m, idx) => {
      const name = el('input', { type: 'text', value: m.name || '', placeholder: t('kenc.monster'), 'aria-label': t('kenc.monster') });
      name.addEventListener('input', () => { m.name = name.value; saveState(state); });
      const xpOut = el('output', { class: 'kenc-xp', text: `${fmt(E.crToXp(m.cr) * (Number(m.count) || 0))} ${t('kc.xp')}` });
      monsterList.append(el('li', { class: 'kenc-row' }, name,
        el('label', {}, t('kenc.cr'), ' ', crSelect(m.cr, (v) => { m.cr = v; renderMonsters(); update(); })),
        el('label', {}, t('kenc.count'), ' ', numberInput(m.count, { min: 0, max: 100, 'aria-label': t('kenc.count') }, (v) => {
          m.count = Number(v) || 0; xpOut.textContent = `${fmt(E.crToXp(m.cr) * m.count)} ${t('kc.xp')}`; update(); })),
        xpOut,
        el('button', { type: 'button', class: 'kc-icon kc-danger', 'aria-label': t('kc.rows.remove'), onclick: () => { state.monsters.splice(idx, 1); renderMonsters(); update(); } }, '×')));
    });
  };

  const levels = () => E.expandParty(state.party);

  const renderResults = () => {
    const lv = levels();
    results.textContent = '';
    if (!lv.length) { results.append(el('p', { class: 'kc-hint', text: t('kenc.noParty') })); return; }
    if (state.mode === '2014') {
      const r = E.evaluate2014(lv, state.monsters);
      results.append(
        el('div', { class: `kenc-verdict kenc-${r.difficulty}`, dataset: { difficulty: r.difficulty } }, t(`kenc.d.${r.difficulty}`)),
        el('dl', { class: 'kenc-facts' },
          el('dt', { text: t('kenc.totalXp') }), el('dd', { text: fmt(r.totalXp) }),
          el('dt', { text: t('kenc.monsters') }), el('dd', { text: String(r.count) }),
          el('dt', { text: t('kenc.multiplier') }), el('dd', { text: `× ${String(r.multiplier).replace('.', t('kc.lang') === 'en' ? '.' : ',')}` }),
          el('dt', { text: t('kenc.adjustedXp') }), el('dd', { class: 'kenc-adjusted', text: fmt(r.adjustedXp) }),
          el('dt', { text: t('kenc.perCharacter') }), el('dd', { text: fmt(r.xpPerCharacter) })),
        el('table', { class: 'kenc-thresholds' },
          el('thead', {}, el('tr', {}, ['easy', 'medium', 'hard', 'deadly'].map((k) => el('th', { scope: 'col', text: t(`kenc.d.${k}`) })))),
          el('tbody', {}, el('tr', {}, ['easy', 'medium', 'hard', 'deadly'].map((k) => el('td', { class: r.difficulty === k ? 'kenc-hit' : '', text: fmt(r.thresholds[k]) }))))),
        el('p', { class: 'kc-hint', text: t('kenc.sizeNote', { n: lv.length }) }),
        el('section', { class: 'kenc-day' }, el('h4', { text: t('kenc.day') }),
          el('p', { text: t('kenc.day.text', { budget: fmt(r.dayBudget), share: Math.round(r.dayShare * 100) }) })));
    } else {
      const r = E.evaluate2024(lv, state.monsters);
      results.append(
        el('div', { class: `kenc-verdict kenc-${r.difficulty}`, dataset: { difficulty: r.difficulty } }, t(`kenc.d.${r.difficulty}`)),
        el('dl', { class: 'kenc-facts' },
          el('dt', { text: t('kenc.totalXp') }), el('dd', { class: 'kenc-adjusted', text: fmt(r.totalXp) }),
          el('dt', { text: t('kenc.monsters') }), el('dd', { text: String(r.count) }),
          el('dt', { text: t('kenc.perCharacter') }), el('dd', { text: fmt(r.xpPerCharacter) })),
        el('table', { class: 'kenc-thresholds' },
          el('thead', {}, el('tr', {}, el('th', {}), ['low', 'moderate', 'high'].map((k) => el('th', { scope: 'col', text: t(`kenc.d.${k}`) })))),
          el('tbody', {},
            el('tr', {}, el('th', { scope: 'row', text: t('kenc.budget') }), ['low', 'moderate', 'high'].map((k) => el('td', { class: r.difficulty === k ? 'kenc-hit' : '', text: fmt(r.budget[k]) }))),
            el('tr', {}, el('th', { scope: 'row', text: t('kenc.remaining') }), ['low', 'moderate', 'high'].map((k) => el('td', { class: r.remaining[k] < 0 ? 'kenc-over' : '', text: fmt(r.remaining[k]) }))))),
        el('p', { class: 'kc-hint', text: t('kenc.2024.note') }),
        el('section', { class: 'kenc-day' }, el('h4', { text: t('kenc.day') }),
          el('p', { text: t('kenc.day.text2024', { budget: fmt(E.adventuringDay2014(lv)) }) })));
    }
  };

  const addFromLibrary = async () => {
    let list = [];
    try { list = (await ctx.api.get_library_category_details(folderOfType('creature'))) || []; } catch {
      toast(ctx, t('kdm.library.off'), 'error');
      return;
    }
    list = list.filter((p) => p && typeof p.path === 'string');
    if (!list.length) { toast(ctx, t('kdm.library.empty'), 'info'); return; }
    const path = await dialog({
      title: t('kenc.fromLibrary'), buttons: [{ label: t('kc.cancel'), value: null }],
      body: (close) => el('ul', { class: 'kc-picklist' }, list.map((p) => el('li', {},
        el('button', { type: 'button', class: 'kc-pick', dataset: { path: p.path }, onclick: () => close(p.path) }, String(p.name))))),
    }, ctx);
    if (!path) return;
    let r = null;
    try { r = await ctx.api.read_json_data(path); } catch { r = null; }
    const d = r && r.success && r.data ? (r.data.data && typeof r.data.data === 'object' ? r.data.data : r.data) : null;
    if (!d) { toast(ctx, r?.error || t('kdm.library.failed'), 'error'); return; }
    const cr = E.normalizeCr(d.cr);
    if (!cr) toast(ctx, t('kenc.noCr', { name: d.name || '' }), 'info');
    state.monsters.push({ name: String(d.name || ''), cr, count: 1 });
    renderMonsters();
    update();
  };

  const partyFromLibrary = async () => {
    let chars = [];
    try { chars = (await ctx.api.get_characters_for_chat()) || []; } catch { chars = []; }
    const lvls = chars.map((c) => E.clampLevel(c.level)).filter(Boolean);
    if (!lvls.length) { toast(ctx, t('kenc.noCharacters'), 'info'); return; }
    const byLevel = new Map();
    for (const l of lvls) byLevel.set(l, (byLevel.get(l) || 0) + 1);
    state.party = [...byLevel.entries()].sort((a, b) => a[0] - b[0]).map(([level, count]) => ({ level, count }));
    renderParty();
    update();
  };

  root.append(
    el('div', { class: 'kenc-modes', role: 'group', 'aria-label': t('kenc.mode') }, modeButtons),
    el('div', { class: 'kenc-cols' },
      el('section', { class: 'kenc-party' }, el('h3', { text: t('kenc.party') }), partyList,
        el('div', { class: 'kc-row' },
          el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'add-party' }, onclick: () => { state.party.push({ count: 1, level: 1 }); renderParty(); update(); } }, t('kenc.addGroup')),
          el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'party-library' }, onclick: partyFromLibrary }, t('kenc.partyFromLibrary')))),
      el('section', { class: 'kenc-monsters' }, el('h3', { text: t('kenc.monsters') }), monsterList,
        el('div', { class: 'kc-row' },
          el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'add-monster' }, onclick: () => { state.monsters.push({ name: '', cr: '1', count: 1 }); renderMonsters(); update(); } }, t('kenc.addMonster')),
          el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'monster-library' }, onclick: addFromLibrary }, t('kenc.fromLibrary')),
          el('button', { type: 'button', class: 'kc-btn kc-danger', dataset: { action: 'clear-monsters' }, onclick: () => { state.monsters = []; renderMonsters(); update(); } }, t('kenc.clear')))),
      el('section', { class: 'kenc-result' }, el('h3', { text: t('kenc.result') }), results)));

  renderParty();
  renderMonsters();
  renderResults();

  if (typeof ctx.openModal === 'function') {
    return ctx.openModal({ title: t('kenc.title'), className: 'kc-modal kenc-modal', body: root, actions: [{ label: t('kc.close'), kind: 'primary' }] });
  }
  return dialog({ title: t('kenc.title'), body: root, buttons: [{ label: t('kc.close'), value: null, primary: true }] });
}
