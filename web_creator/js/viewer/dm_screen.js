// DM screen of the viewer: initiative tracker, the conditions of 5e, quick tables.
// mount(el, ctx) → {unmount()}. The tracker's state lives in this origin's
// localStorage (tracker_store.js), so it survives closing and reopening the viewer;
// a saved session carries it too.
//
// Combatants from the library keep their entry's path: several of one creature are
// numbered, and a character's hit points, temporary hit points and conditions go
// back into its entry as they change (play_state.js), while a change of the entry
// made elsewhere comes into the tracker.
import { el, translator, ensureStyles, dialog, toast } from '../creators/common.js';
import * as T from '../lib/tracker.js';
import { roll, cryptoSource } from '../lib/dice.js';
import { applyStoredDesign } from '../settings/design.js';
import { mountLobbyPanel } from '../lobby_dm.js';
import { changesOf, isLibraryFile, pageEvents } from '../page_events.js';
import { t as tableT } from '../lib/table_texts.js';
import { STORE_KEY, loadTracker, saveTracker, trackerEvents } from './tracker_store.js';
import { CONDITIONS, conditionLabel, createWriteBack, playFromRecord } from './play_state.js';

export { STORE_KEY, CONDITIONS };

export function mount(host, ctx = {}) {
  ensureStyles();
  applyStoredDesign(ctx.api).catch(() => {});
  const kt = translator(ctx);
  const t = (key, params) => (key.startsWith('dm.') ? tableT(key, params) : kt(key, params));
  const source = cryptoSource();
  let state = loadTracker();
  let tab = 'tracker';
  const root = el('section', { class: 'kdm', 'aria-label': t('kdm.title') });
  host.append(root);

  const writeBack = createWriteBack(ctx, kt, {
    onError: (c) => toast(ctx, t('dm.writeback.failed', { name: c.name }), 'error'),
  });
  const set = (next) => { state = next; saveTracker(state); renderTracker(); };
  // A change of play state: stored, shown, and for characters written to their entry.
  const setPlay = (next, ids) => {
    set(next);
    for (const c of state.combatants) if (ids.includes(c.id)) writeBack.schedule(c);
  };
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

  const listEntries = async (folder) => {
    let entries;
    try { entries = (await ctx.api.get_library_category_details(folder)) || []; } catch {
      toast(ctx, t('kdm.library.off'), 'error');
      return null;
    }
    entries = entries.filter((p) => p && typeof p.path === 'string' && !/_DM\.md$/.test(p.path));
    if (!entries.length) { toast(ctx, t('kdm.library.empty'), 'info'); return null; }
    return entries;
  };

  const readEntry = async (path) => {
    let rec;
    try { rec = await ctx.api.read_json_data(path); } catch { rec = null; }
    if (!rec || !rec.success) { toast(ctx, rec?.error || t('kdm.library.failed'), 'error'); return null; }
    return rec.data;
  };

  const combatantFields = (record, kind, path) => {
    const base = T.combatantFromRecord(record, kind);
    const fields = { ...base, source: path, kind };
    if (kind === 'character') Object.assign(fields, playFromRecord(record));
    return fields;
  };

  const pickFromLibrary = async (kind) => {
    const entries = await listEntries(kind === 'creature' ? 'creatures' : 'characters');
    if (!entries) return;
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
    const record = await readEntry(choice);
    if (!record) return;
    const next = T.addFromEntry(state, combatantFields(record, kind, choice), n);
    if (next === state) { toast(ctx, t('dm.party.already', { name: T.combatantFromRecord(record, kind).name }), 'info'); return; }
    set(next);
  };

  // The whole party at once: every character of the library, or the ones ticked.
  const addParty = async () => {
    const entries = await listEntries('characters');
    if (!entries) return;
    const boxes = entries.map((p) => el('input', { type: 'checkbox', checked: true, value: p.path }));
    const ok = await dialog({
      title: t('dm.party.title'),
      buttons: [{ label: t('kc.cancel'), value: false }, { label: t('dm.party.add'), value: true, primary: true }],
      body: el('div', { class: 'kc-open kdm-party' },
        el('p', { class: 'kc-hint', text: t('dm.party.lead') }),
        el('ul', { class: 'kc-picklist kdm-party-list' }, entries.map((p, i) => el('li', {},
          el('label', { class: 'kdm-party-item' }, boxes[i], ' ', String(p.name)))))),
    }, ctx);
    if (ok !== true) return;
    const chosen = boxes.filter((b) => b.checked).map((b) => b.value);
    let next = state;
    for (const path of chosen) {
      if (next.combatants.some((c) => c.source === path)) continue;
      const record = await readEntry(path);
      if (record) next = T.addFromEntry(next, combatantFields(record, 'character', path), 1);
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
      el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'add-party' }, title: t('dm.party.tip'), onclick: addParty }, t('dm.party')),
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
    const play = (fn) => setPlay({ ...state, combatants: state.combatants.map((x) => (x.id === c.id ? fn(x) : x)) }, [c.id]);
    const init = el('input', { type: 'number', class: 'kdm-in-num', value: c.initiative ?? '', 'aria-label': t('kdm.init.of', { name: c.name }),
      onchange: (e) => upd({ initiative: e.target.value === '' ? null : Number(e.target.value) }) });
    const delta = el('input', { type: 'number', min: 0, class: 'kdm-in-num', placeholder: '0', 'aria-label': t('kdm.amount.of', { name: c.name }) });
    const apply = (sign) => { const n = Number(delta.value) || 0; if (n) play((x) => T.applyHp(x, sign * n)); };
    delta.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); apply(e.shiftKey ? 1 : -1); } });
    const temp = el('input', { type: 'number', min: 0, class: 'kdm-in-num kdm-temp', value: c.tempHp || '', placeholder: '0',
      title: t('dm.temp.tip'), 'aria-label': t('dm.temp.of', { name: c.name }),
      onchange: (e) => play((x) => ({ ...x, tempHp: Math.max(0, Math.trunc(Number(e.target.value)) || 0) })) });
    const condSelect = el('select', { class: 'kdm-cond-add', 'aria-label': t('kdm.cond.add.of', { name: c.name }),
      onchange: (e) => { if (e.target.value) play((x) => T.toggleCondition(x, e.target.value)); } },
    el('option', { value: '' }, t('kdm.cond.add')), CONDITIONS.filter((k) => !c.conditions.includes(k)).map((k) => el('option', { value: k }, t(`kc.cond.${k}`))));
    const down = T.isDown(c);
    const dying = c.kind === 'character' && c.maxHp > 0 && c.hp <= 0;
    return el('li', { class: `kdm-row ${active ? 'kdm-active' : ''} ${down ? 'kdm-down' : ''} ${dying ? 'kdm-dying' : ''}`,
      dataset: { id: c.id, kind: c.kind, down: String(down) }, 'aria-current': active ? 'true' : null },
      el('div', { class: 'kdm-init' }, init,
        el('button', { type: 'button', class: 'kc-icon', title: t('kdm.roll'), 'aria-label': t('kdm.roll.of', { name: c.name }), onclick: () => upd({ initiative: rollInit(c) }) }, '🎲')),
      el('div', { class: 'kdm-who' },
        el('input', { type: 'text', class: 'kdm-name', value: c.name, title: c.name, 'aria-label': t('kdm.name'), onchange: (e) => upd({ name: e.target.value.trim() || c.name }) }),
        el('small', { class: 'kdm-kind' }, t(`kdm.kind.${c.kind}`),
          down ? el('span', { class: 'kdm-flag kdm-flag-down', text: ` · ${t('dm.down')}` }) : null,
          dying ? el('span', { class: 'kdm-flag kdm-flag-dying', text: ` · ${t('dm.dying')}` }) : null)),
      el('div', { class: 'kdm-hp' },
        el('span', { class: 'kdm-hpval', text: `${c.hp}${c.maxHp ? ` / ${c.maxHp}` : ''}${c.tempHp ? ` (+${c.tempHp})` : ''}` }),
        delta,
        el('button', { type: 'button', class: 'kc-icon kc-danger', title: t('kdm.damage'), 'aria-label': t('kdm.damage.of', { name: c.name }), onclick: () => apply(-1) }, '−'),
        el('button', { type: 'button', class: 'kc-icon', title: t('kdm.heal'), 'aria-label': t('kdm.heal.of', { name: c.name }), onclick: () => apply(1) }, '+'),
        el('label', { class: 'kdm-temp-box' }, el('span', { class: 'kdm-temp-label', text: t('dm.temp') }), temp)),
      el('div', { class: 'kdm-ac', title: t('kdm.ac') }, el('span', { text: t('kdm.ac') }), ' ', el('strong', { text: c.ac === '' ? '–' : String(c.ac) })),
      el('div', { class: 'kdm-conds' },
        c.conditions.map((k) => el('button', { type: 'button', class: 'kdm-cond', title: t('kdm.cond.remove'), dataset: { condition: k },
          onclick: () => play((x) => T.toggleCondition(x, k)) }, `${conditionLabel(k, kt)} ×`)),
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

  // Another viewer window changed the fight, or a session brought its own: follow it.
  const onStorage = (e) => { if (e.key === STORE_KEY) { state = loadTracker(); renderTracker(); } };
  window.addEventListener('storage', onStorage);
  const onReplaced = (e) => { state = e.detail; renderTracker(); };
  trackerEvents.addEventListener('replaced', onReplaced);

  // A character entry changed elsewhere (the character page, another window): its
  // play state comes into the tracker. A write of ours to the same entry is waited
  // for first, so the entry is read as it is after both.
  const onLibrary = async (e) => {
    const changes = changesOf(e.detail);
    const hit = state.combatants.filter((c) => c.kind === 'character' && c.source
      && changes.some((ch) => ch.kind === 'written' && isLibraryFile(c.source, ch.entry)));
    for (const c of hit) {
      await writeBack.settled(c.source);
      let r;
      try { r = await ctx.api.read_json_data(c.source); } catch { r = null; }
      if (!r || !r.success || writeBack.pending(c.source)) continue;
      const p = playFromRecord(r.data);
      const now = state.combatants.find((x) => x.id === c.id);
      if (!now || (now.hp === p.hp && now.maxHp === p.maxHp && now.tempHp === p.tempHp
        && JSON.stringify(now.conditions) === JSON.stringify(p.conditions))) continue;
      set(T.updateCombatant(state, c.id, p));
    }
  };
  pageEvents.addEventListener('library-changed', onLibrary);

  showTab('tracker');
  renderTracker();
  // The players of the lobby, its notifications and the game master's broadcasts.
  const lobbyPanel = mountLobbyPanel(root, { api: ctx.api, viewer: true });
  return {
    unmount() {
      window.removeEventListener('storage', onStorage);
      trackerEvents.removeEventListener('replaced', onReplaced);
      pageEvents.removeEventListener('library-changed', onLibrary);
      writeBack.flush();
      lobbyPanel.unmount();
      root.remove();
    },
    get state() { return state; },
    flush: () => writeBack.flush(),
  };
}
