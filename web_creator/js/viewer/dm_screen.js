// DM screen of the viewer: initiative tracker, the conditions of 5e, quick tables.
// mount(el, ctx) → {unmount()}. The tracker's state lives in this origin's
// localStorage, so it survives closing and reopening the viewer.
import { el, translator, ensureStyles, dialog, toast } from '../creators/common.js';
import * as T from '../lib/tracker.js';
import { roll, cryptoSource } from '../lib/dice.js';
import { applyStoredDesign } from '../settings/design.js';
import { mountLobbyPanel } from '../lobby_dm.js';

export const STORE_KEY = 'karvelt.dm.tracker';
export const CONDITIONS = ['blinded', 'charmed', 'deafened', 'exhaustion', 'frightened', 'grappled', 'incapacitated',
  'invisible', 'paralyzed', 'petrified', 'poisoned', 'prone', 'restrained', 'stunned', 'unconscious'];

function loadState() {
  try {
    const s = JSON.parse(localStorage.getItem(STORE_KEY) || 'null');
    if (s && Array.isArray(s.combatants)) {
      return { round: Number(s.round) || 0, turn: Number.isInteger(s.turn) ? s.turn : -1, combatants: s.combatants.map((c) => T.makeCombatant(c)) };
    }
  } catch { /* a damaged entry starts a fresh fight */ }
  return T.emptyState();
}

function saveState(state) {
  try { localStorage.setItem(STORE_KEY, JSON.stringify(state)); } catch { /* storage off */ }
}

export function mount(host, ctx = {}) {
  ensureStyles();
  applyStoredDesign(ctx.api).catch(() => {});
  const t = translator(ctx);
  const source = cryptoSource();
  let state = loadState();
  let tab = 'tracker';
  const root = el('section', { class: 'kdm', 'aria-label': t('kdm.title') });
  host.append(root);

  const set = (next) => { state = next; saveState(state); renderTracker(); };
  const rollInit = (c) => roll(`1d20${c.dexMod >= 0 ? '+' : '-'}${Math.abs(c.dexMod)}`, source).total;

  // ------------------------------------------------------------ tabs
  const tabs = ['tracker', 'conditions', 'tables'];
  const tabBar = el('div', { class: 'kdm-tabs', role: 'tablist' });
  const panels = {};
  for (const id of tabs) {
    tabBar.append(el('button', { type: 'button', role: 'tab', id: `kdm-tab-${id}`, class: 'kdm-tab', 'aria-controls': `kdm-panel-${id}`, dataset: { tab: id },
      onclick: () => showTab(id) }, t(`kdm.tab.${id}`)));
    panels[id] = el('div', { class: 'kdm-panel', role: 'tabpanel', id: `kdm-panel-${id}`, 'aria-labelledby': `kdm-tab-${id}` });
  }
  tabBar.addEventListener('keydown', (e) => {
    const d = { ArrowRight: 1, ArrowLeft: -1 }[e.key];
    if (!d) return;
    const next = tabs[(tabs.indexOf(tab) + d + tabs.length) % tabs.length];
    showTab(next);
    tabBar.querySelector(`[data-tab="${next}"]`).focus();
  });
  const showTab = (id) => {
    tab = id;
    for (const b of tabBar.children) {
      const on = b.dataset.tab === id;
      b.setAttribute('aria-selected', String(on));
      b.tabIndex = on ? 0 : -1;
    }
    for (const [k, p] of Object.entries(panels)) p.hidden = k !== id;
  };
  root.append(el('h2', { class: 'kdm-title', text: t('kdm.title') }), tabBar, ...Object.values(panels));

  // ------------------------------------------------------------ tracker
  const roundOut = el('output', { class: 'kdm-round', 'aria-live': 'polite' });
  const list = el('ol', { class: 'kdm-list' });
  const manualName = el('input', { type: 'text', placeholder: t('kdm.name'), 'aria-label': t('kdm.name'), class: 'kdm-in-name' });
  const manualInit = el('input', { type: 'number', placeholder: t('kdm.init'), 'aria-label': t('kdm.init'), class: 'kdm-in-num' });
  const manualHp = el('input', { type: 'number', min: 0, placeholder: t('kdm.hp'), 'aria-label': t('kdm.hp'), class: 'kdm-in-num' });
  const manualAc = el('input', { type: 'number', min: 0, placeholder: t('kdm.ac'), 'aria-label': t('kdm.ac'), class: 'kdm-in-num' });
  const addManual = (e) => {
    e.preventDefault();
    if (!manualName.value.trim()) { manualName.focus(); return; }
    set(T.addCombatant(state, { name: manualName.value, initiative: manualInit.value, hp: manualHp.value, maxHp: manualHp.value, ac: manualAc.value }));
    manualName.value = manualInit.value = manualHp.value = manualAc.value = '';
    manualName.focus();
  };

  const pickFromLibrary = async (kind) => {
    const folder = kind === 'creature' ? 'creatures' : 'characters';
    let entries = [];
    try { entries = (await ctx.api.get_library_category_details(folder)) || []; } catch {
      toast(ctx, t('kdm.library.off'), 'error');
      return;
    }
    entries = entries.filter((p) => p && typeof p.path === 'string' && !/_DM\.md$/.test(p.path));
    if (!entries.length) { toast(ctx, t('kdm.library.empty'), 'info'); return; }
    const count = el('input', { type: 'number', min: 1, max: 20, value: 1, class: 'kdm-in-num', 'aria-label': t('kdm.count') });
    const choice = await dialog({
      title: t(kind === 'creature' ? 'kdm.add.creature' : 'kdm.add.character'),
      buttons: [{ label: t('kc.cancel'), value: null }],
      body: (close) => el('div', { class: 'kc-open' },
        kind === 'creature' ? el('label', { class: 'kdm-count' }, t('kdm.count'), ' ', count) : null,
        el('ul', { class: 'kc-picklist' }, entries.map((p) => el('li', {},
          el('button', { type: 'button', class: 'kc-pick', dataset: { path: p.path }, onclick: () => close(p.path) }, String(p.name)))))),
    }, ctx);
    if (!choice) return;
    const n = Math.max(1, Math.min(20, Number(count.value) || 1));
    let rec;
    try { rec = await ctx.api.read_json_data(choice); } catch { rec = null; }
    if (!rec || !rec.success) { toast(ctx, rec?.error || t('kdm.library.failed'), 'error'); return; }
    const base = T.combatantFromRecord(rec.data, kind);
    let next = state;
    for (let i = 0; i < n; i++) {
      next = T.addCombatant(next, { ...base, name: n > 1 ? `${base.name} ${i + 1}` : base.name, reminders: base.reminders.map((r) => ({ ...r, id: undefined })) });
    }
    set(next);
  };

  const rollMissing = () => {
    let next = state;
    for (const c of state.combatants) if (c.initiative === null) next = T.updateCombatant(next, c.id, { initiative: rollInit(c) });
    set(T.sortCombatants(next));
  };

  panels.tracker.append(
    el('div', { class: 'kdm-toolbar', role: 'toolbar', 'aria-label': t('kdm.tab.tracker') },
      el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'add-creature' }, title: t('kdm.add.creature.tip'), onclick: () => pickFromLibrary('creature') }, t('kdm.add.creature')),
      el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'add-character' }, title: t('kdm.add.character.tip'), onclick: () => pickFromLibrary('character') }, t('kdm.add.character')),
      el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'roll-all' }, title: t('kdm.rollAll.tip'), onclick: rollMissing }, t('kdm.rollAll')),
      el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'reset' }, title: t('kdm.reset.tip'), onclick: () => set(T.resetFight(state)) }, t('kdm.reset')),
      el('button', { type: 'button', class: 'kc-btn kc-danger', dataset: { action: 'clear' }, title: t('kdm.clear.tip'), onclick: async () => {
        const ok = typeof ctx.confirmDialog === 'function' ? await ctx.confirmDialog({ title: t('kdm.clear'), message: t('kdm.clear.confirm'), danger: true })
          : (await dialog({ title: t('kdm.clear'), body: t('kdm.clear.confirm'), buttons: [{ label: t('kc.cancel'), value: false }, { label: t('kdm.clear'), value: true, primary: true }] })) === true;
        if (ok) set(T.emptyState());
      } }, t('kdm.clear'))),
    el('form', { class: 'kdm-manual', onsubmit: addManual }, manualName, manualInit, manualHp, manualAc,
      el('button', { type: 'submit', class: 'kc-btn' }, t('kdm.add.manual'))),
    el('div', { class: 'kdm-turns' },
      el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'prev' }, onclick: () => set(T.previousTurn(state)) }, t('kdm.prev')),
      roundOut,
      el('button', { type: 'button', class: 'kc-btn kc-primary', dataset: { action: 'next' }, onclick: () => set(T.nextTurn(state)) }, t('kdm.next'))),
    list);

  const renderTracker = () => {
    roundOut.textContent = state.round > 0 ? t('kdm.round', { n: state.round }) : t('kdm.notStarted');
    list.textContent = '';
    if (!state.combatants.length) list.append(el('li', { class: 'kdm-empty', text: t('kdm.empty') }));
    state.combatants.forEach((c, i) => list.append(row(c, i === state.turn)));
  };

  const row = (c, active) => {
    const upd = (patch) => set(T.updateCombatant(state, c.id, patch));
    const init = el('input', { type: 'number', class: 'kdm-in-num', value: c.initiative ?? '', 'aria-label': t('kdm.init.of', { name: c.name }),
      onchange: (e) => upd({ initiative: e.target.value === '' ? null : Number(e.target.value) }) });
    const delta = el('input', { type: 'number', min: 0, class: 'kdm-in-num', placeholder: '0', 'aria-label': t('kdm.amount.of', { name: c.name }) });
    const apply = (sign) => { const n = Number(delta.value) || 0; if (n) set({ ...state, combatants: state.combatants.map((x) => (x.id === c.id ? T.applyHp(x, sign * n) : x)) }); };
    delta.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); apply(e.shiftKey ? 1 : -1); } });
    const condSelect = el('select', { class: 'kdm-cond-add', 'aria-label': t('kdm.cond.add.of', { name: c.name }),
      onchange: (e) => { if (e.target.value) set({ ...state, combatants: state.combatants.map((x) => (x.id === c.id ? T.toggleCondition(x, e.target.value) : x)) }); } },
    el('option', { value: '' }, t('kdm.cond.add')), CONDITIONS.filter((k) => !c.conditions.includes(k)).map((k) => el('option', { value: k }, t(`kc.cond.${k}`))));
    const down = c.hp <= 0 && c.maxHp > 0;
    return el('li', { class: `kdm-row ${active ? 'kdm-active' : ''} ${down ? 'kdm-down' : ''}`, dataset: { id: c.id }, 'aria-current': active ? 'true' : null },
      el('div', { class: 'kdm-init' }, init,
        el('button', { type: 'button', class: 'kc-icon', title: t('kdm.roll'), 'aria-label': t('kdm.roll.of', { name: c.name }), onclick: () => upd({ initiative: rollInit(c) }) }, '🎲')),
      el('div', { class: 'kdm-who' },
        el('input', { type: 'text', class: 'kdm-name', value: c.name, 'aria-label': t('kdm.name'), onchange: (e) => upd({ name: e.target.value.trim() || c.name }) }),
        el('small', { class: 'kdm-kind', text: t(`kdm.kind.${c.kind}`) })),
      el('div', { class: 'kdm-hp' },
        el('span', { class: 'kdm-hpval', text: `${c.hp}${c.maxHp ? ` / ${c.maxHp}` : ''}${c.tempHp ? ` (+${c.tempHp})` : ''}` }),
        delta,
        el('button', { type: 'button', class: 'kc-icon kc-danger', title: t('kdm.damage'), 'aria-label': t('kdm.damage.of', { name: c.name }), onclick: () => apply(-1) }, '−'),
        el('button', { type: 'button', class: 'kc-icon', title: t('kdm.heal'), 'aria-label': t('kdm.heal.of', { name: c.name }), onclick: () => apply(1) }, '+')),
      el('div', { class: 'kdm-ac', title: t('kdm.ac') }, el('span', { text: t('kdm.ac') }), ' ', el('strong', { text: c.ac === '' ? '–' : String(c.ac) })),
      el('div', { class: 'kdm-conds' },
        c.conditions.map((k) => el('button', { type: 'button', class: 'kdm-cond', title: t('kdm.cond.remove'),
          onclick: () => set({ ...state, combatants: state.combatants.map((x) => (x.id === c.id ? T.toggleCondition(x, k) : x)) }) }, `${t(`kc.cond.${k}`)} ×`)),
        condSelect),
      el('div', { class: 'kdm-rem' }, c.reminders.map((r) => reminder(c, r))),
      el('button', { type: 'button', class: 'kc-icon kc-danger kdm-remove', title: t('kdm.remove'), 'aria-label': t('kdm.remove.of', { name: c.name }),
        onclick: () => set(T.removeCombatant(state, c.id)) }, '×'));
  };

  const reminder = (c, r) => {
    const spend = (d) => set({ ...state, combatants: state.combatants.map((x) => (x.id === c.id ? T.spendReminder(x, r.id, d) : x)) });
    const label = r.kind === 'legendary' ? t('kdm.rem.legendary', { n: r.max }) : r.kind === 'recharge' ? t('kdm.rem.recharge', { label: r.label, n: r.recharge }) : r.label;
    const pips = [];
    for (let i = 0; i < r.max; i++) {
      pips.push(el('button', { type: 'button', class: `kdm-pip ${i < r.used ? 'kdm-used' : ''}`, 'aria-pressed': String(i < r.used),
        'aria-label': `${label} ${i + 1}`, onclick: () => spend(i < r.used ? -1 : 1) }));
    }
    const rechargeRoll = r.kind === 'recharge' && r.used > 0 ? el('button', { type: 'button', class: 'kc-btn kc-mini', onclick: () => {
      const face = roll('1d6', source).total;
      toast(ctx, face >= r.recharge ? t('kdm.rem.recharged', { label: r.label, face }) : t('kdm.rem.notRecharged', { label: r.label, face }), face >= r.recharge ? 'success' : 'info');
      if (face >= r.recharge) spend(-r.used);
    } }, t('kdm.rem.rollRecharge')) : null;
    return el('div', { class: `kdm-reminder kdm-${r.kind}`, title: r.label }, el('span', { class: 'kdm-remlabel', text: label }), pips, rechargeRoll);
  };

  // ------------------------------------------------------------ conditions
  panels.conditions.append(el('div', { class: 'kdm-conditions' }, CONDITIONS.map((k) => el('article', { class: 'kdm-condcard' },
    el('h3', { text: t(`kc.cond.${k}`) }), el('p', { text: t(`kc.cond.${k}.text`) })))));

  // ------------------------------------------------------------ quick tables
  const table = (title, head, rows, note) => el('section', { class: 'kdm-table' }, el('h3', { text: t(title) }),
    el('table', {}, el('thead', {}, el('tr', {}, head.map((h) => el('th', { scope: 'col', text: t(h) })))),
      el('tbody', {}, rows.map((r) => el('tr', {}, r.map((cell, i) => (i === 0 ? el('th', { scope: 'row', text: t(cell) }) : el('td', { text: t(cell) }))))))),
    note ? el('p', { class: 'kc-hint', text: t(note) }) : null);
  panels.tables.append(el('div', { class: 'kdm-tables' },
    table('kdm.t.dc', ['kdm.t.task', 'kdm.t.dcval'], [
      ['kdm.t.dc.veryEasy', '5'], ['kdm.t.dc.easy', '10'], ['kdm.t.dc.medium', '15'], ['kdm.t.dc.hard', '20'],
      ['kdm.t.dc.veryHard', '25'], ['kdm.t.dc.nearlyImpossible', '30']]),
    table('kdm.t.cover', ['kdm.t.cover.kind', 'kdm.t.effect'], [
      ['kdm.t.cover.half', 'kdm.t.cover.half.e'], ['kdm.t.cover.threeQuarters', 'kdm.t.cover.threeQuarters.e'],
      ['kdm.t.cover.total', 'kdm.t.cover.total.e']]),
    table('kdm.t.light', ['kdm.t.light.kind', 'kdm.t.effect'], [
      ['kdm.t.light.bright', 'kdm.t.light.bright.e'], ['kdm.t.light.dim', 'kdm.t.light.dim.e'], ['kdm.t.light.dark', 'kdm.t.light.dark.e']]),
    table('kdm.t.pace', ['kdm.t.pace.kind', 'kdm.t.pace.minute', 'kdm.t.pace.hour', 'kdm.t.pace.day', 'kdm.t.effect'], [
      ['kdm.t.pace.fast', 'kdm.t.pace.fast.m', 'kdm.t.pace.fast.h', 'kdm.t.pace.fast.d', 'kdm.t.pace.fast.e'],
      ['kdm.t.pace.normal', 'kdm.t.pace.normal.m', 'kdm.t.pace.normal.h', 'kdm.t.pace.normal.d', 'kdm.t.pace.normal.e'],
      ['kdm.t.pace.slow', 'kdm.t.pace.slow.m', 'kdm.t.pace.slow.h', 'kdm.t.pace.slow.d', 'kdm.t.pace.slow.e']], 'kdm.t.pace.note')));

  // Another viewer window changed the fight: follow it.
  const onStorage = (e) => { if (e.key === STORE_KEY) { state = loadState(); renderTracker(); } };
  window.addEventListener('storage', onStorage);

  showTab('tracker');
  renderTracker();
  // The players of the lobby, its notifications and the game master's broadcasts.
  const lobbyPanel = mountLobbyPanel(root, { api: ctx.api, viewer: true });
  return {
    unmount() { window.removeEventListener('storage', onStorage); lobbyPanel.unmount(); root.remove(); },
    get state() { return state; },
  };
}
