// Initiative tracker state for the DM screen, pure: every operation takes a state and
// answers a new one, so the screen can store it whole (localStorage) after each change.
//
// state = {round, turn, combatants: [combatant]}; `turn` is the index of the acting
//   combatant in the sorted list, -1 before the fight starts.
// combatant = {id, name, kind: 'creature'|'character'|'other', initiative (number|null),
//   dexMod, hp, maxHp, tempHp, ac, conditions: [key or free text], note,
//   reminders: [reminder], source: the library entry's .md path ('' when typed in),
//   entry: the entry's name (what numbered names are made of)}
// A creature (or a typed-in combatant) at 0 hit points is down: it stays in the list,
// marked, and its turns are skipped. A character at 0 is not skipped: it rolls death
// saves on its turn.
// reminder = {id, label, kind: 'legendary'|'uses'|'recharge', max, used, recharge}
//   legendary: `max` uses per round, restored at the start of the creature's own turn;
//   uses: limited uses ("3/Tag"); recharge: spent until a d6 roll of `recharge` or more.

export function emptyState() {
  return { round: 0, turn: -1, combatants: [] };
}

let counter = 0;
export function newId(prefix = 'c') {
  counter += 1;
  return `${prefix}${Date.now().toString(36)}${counter.toString(36)}`;
}

const int = (v, d = 0) => {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? n : d;
};

export function makeCombatant(fields = {}) {
  const maxHp = Math.max(0, int(fields.maxHp ?? fields.hp, 0));
  return {
    id: fields.id || newId(),
    name: String(fields.name ?? '').trim() || '?',
    kind: fields.kind || 'other',
    initiative: fields.initiative === '' || fields.initiative === null || fields.initiative === undefined ? null : int(fields.initiative),
    dexMod: int(fields.dexMod, 0),
    hp: Math.max(0, int(fields.hp ?? maxHp, maxHp)),
    maxHp,
    tempHp: Math.max(0, int(fields.tempHp, 0)),
    ac: fields.ac === '' || fields.ac === undefined || fields.ac === null ? '' : int(fields.ac),
    conditions: Array.isArray(fields.conditions) ? [...fields.conditions] : [],
    note: String(fields.note ?? ''),
    reminders: (fields.reminders || []).map((r) => ({ id: r.id || newId('r'), label: String(r.label), kind: r.kind, max: int(r.max, 1), used: int(r.used, 0), recharge: r.recharge ?? null })),
    source: typeof fields.source === 'string' ? fields.source : '',
    entry: String(fields.entry ?? '').trim(),
  };
}

// A whole state as stored (localStorage, a session file), every member checked.
export function restoreState(s) {
  if (!s || typeof s !== 'object' || !Array.isArray(s.combatants)) return emptyState();
  const combatants = s.combatants.filter((c) => c && typeof c === 'object').map((c) => makeCombatant(c));
  const round = Math.max(0, int(s.round, 0));
  let turn = Number.isInteger(s.turn) ? s.turn : -1;
  if (turn >= combatants.length || turn < -1) turn = combatants.length ? 0 : -1;
  return { round, turn, combatants };
}

export function isDown(c) {
  return c.kind !== 'character' && c.maxHp > 0 && c.hp <= 0;
}

// The number a name carries after the entry's name ("Eulenbär 2" → 2), or null.
function numberIn(name, entry) {
  if (!entry || !name.startsWith(`${entry} `)) return null;
  const rest = name.slice(entry.length + 1);
  return /^\d+$/.test(rest) ? Number(rest) : null;
}

// Adds `count` combatants made from one library entry (`fields.source`). Several of
// one entry are told apart by a number after its name ("Eulenbär 1", "Eulenbär 2");
// the one already there gets its number when the second arrives, and a name the user
// changed stays as it is. A character is in a fight once: adding it again changes
// nothing.
export function addFromEntry(state, fields, count = 1) {
  const source = typeof fields.source === 'string' ? fields.source : '';
  const entry = String(fields.name ?? '').trim() || '?';
  const same = source ? state.combatants.filter((c) => c.source === source) : [];
  if (fields.kind === 'character' && same.length) return state;
  const n = fields.kind === 'character' ? 1 : Math.max(1, int(count, 1));
  let combatants = state.combatants;
  const taken = new Set(same.map((c) => numberIn(c.name, entry)).filter((x) => x !== null));
  let next = 1;
  const nextFree = () => {
    while (taken.has(next)) next += 1;
    taken.add(next);
    return next;
  };
  if (same.length + n > 1) {
    combatants = combatants.map((c) => (c.source === source && c.name === entry ? { ...c, name: `${entry} ${nextFree()}` } : c));
  }
  const added = [];
  for (let i = 0; i < n; i++) {
    const name = same.length + n > 1 ? `${entry} ${nextFree()}` : entry;
    added.push(makeCombatant({ ...fields, name, entry, source,
      reminders: (fields.reminders || []).map((r) => ({ ...r, id: undefined })) }));
  }
  return sortCombatants({ ...state, combatants: [...combatants, ...added] });
}

// Higher initiative first; ties by higher dexterity modifier, then by the order in which
// they were added. Combatants without initiative go last. The acting combatant stays
// the acting one after a re-sort.
export function sortCombatants(state) {
  const acting = state.combatants[state.turn]?.id;
  const indexed = state.combatants.map((c, i) => [c, i]);
  indexed.sort(([a, ia], [b, ib]) => {
    const ai = a.initiative === null ? -Infinity : a.initiative;
    const bi = b.initiative === null ? -Infinity : b.initiative;
    return bi - ai || b.dexMod - a.dexMod || ia - ib;
  });
  const combatants = indexed.map(([c]) => c);
  const turn = acting ? combatants.findIndex((c) => c.id === acting) : state.turn;
  return { ...state, combatants, turn };
}

export function addCombatant(state, fields) {
  return sortCombatants({ ...state, combatants: [...state.combatants, makeCombatant(fields)] });
}

export function removeCombatant(state, id) {
  const at = state.combatants.findIndex((c) => c.id === id);
  if (at < 0) return state;
  const combatants = state.combatants.filter((c) => c.id !== id);
  let turn = state.turn;
  if (at < turn) turn -= 1;
  if (turn >= combatants.length) turn = combatants.length ? 0 : -1;
  return { ...state, combatants, turn };
}

export function updateCombatant(state, id, patch) {
  const combatants = state.combatants.map((c) => (c.id === id ? { ...c, ...patch } : c));
  const next = { ...state, combatants };
  return 'initiative' in patch ? sortCombatants(next) : next;
}

// Restores a creature's legendary actions: they come back at the start of its own turn.
function startTurn(combatants, index) {
  return combatants.map((c, i) => (i !== index ? c : {
    ...c, reminders: c.reminders.map((r) => (r.kind === 'legendary' ? { ...r, used: 0 } : r)),
  }));
}

// The index of the combatant whose turn comes after (`step` 1) or before (`step` -1)
// `from`, skipping the down ones; `from` itself when every other one is down.
function stepTurn(combatants, from, step) {
  const n = combatants.length;
  for (let k = 1; k <= n; k++) {
    const i = (((from + step * k) % n) + n) % n;
    if (!isDown(combatants[i])) return { index: i, wrapped: step > 0 ? from + step * k >= n : from + step * k < 0 };
  }
  return null;
}

// Moves to the next combatant that is not down; passing the last one starts a new
// round. The first call of a fight starts round 1 with the first one able to act.
export function nextTurn(state) {
  const n = state.combatants.length;
  if (!n) return state;
  let { round, turn } = state;
  if (turn < 0 || round < 1) {
    const first = isDown(state.combatants[0]) ? stepTurn(state.combatants, 0, 1) : { index: 0 };
    round = 1;
    turn = first ? first.index : 0;
  } else {
    const s = stepTurn(state.combatants, turn, 1);
    if (!s) {
      round += 1;                       // every one is down: the round still ends
    } else {
      if (s.wrapped || s.index <= turn) round += 1;
      turn = s.index;
    }
  }
  return { ...state, round, turn, combatants: startTurn(state.combatants, turn) };
}

export function previousTurn(state) {
  const n = state.combatants.length;
  if (!n || state.turn < 0) return state;
  let { round, turn } = state;
  const s = stepTurn(state.combatants, turn, -1);
  const target = s ? s.index : turn;
  if (!s || s.wrapped || target >= turn) {
    if (round <= 1) return { ...state, round: 0, turn: -1 };
    round -= 1;
  }
  turn = target;
  return { ...state, round, turn };
}

export function resetFight(state) {
  return { ...state, round: 0, turn: -1, combatants: state.combatants.map((c) => ({ ...c, reminders: c.reminders.map((r) => ({ ...r, used: 0 })) })) };
}

// Damage uses up temporary hit points first; healing never passes the maximum.
export function applyHp(combatant, amount) {
  const a = int(amount, 0);
  if (a >= 0) return { ...combatant, hp: combatant.maxHp ? Math.min(combatant.maxHp, combatant.hp + a) : combatant.hp + a };
  let dmg = -a;
  const fromTemp = Math.min(combatant.tempHp, dmg);
  dmg -= fromTemp;
  return { ...combatant, tempHp: combatant.tempHp - fromTemp, hp: Math.max(0, combatant.hp - dmg) };
}

export function toggleCondition(combatant, key) {
  const has = combatant.conditions.includes(key);
  return { ...combatant, conditions: has ? combatant.conditions.filter((k) => k !== key) : [...combatant.conditions, key] };
}

export function spendReminder(combatant, reminderId, delta = 1) {
  return { ...combatant, reminders: combatant.reminders.map((r) => (r.id === reminderId ? { ...r, used: Math.max(0, Math.min(r.max, r.used + delta)) } : r)) };
}

// Reminders a statblock names: legendary actions (with their count per round), limited
// uses such as "3/Tag" or "1/Day", and recharges such as "Aufladung 5–6" or "Recharge 6".
const USES = /\b(\d+)\s*\/\s*(tag|day|rast|rest|kurze rast|lange rast|short rest|long rest|runde|round)\b/i;
const RECHARGE = /\b(?:aufladung|wiederaufladung|recharge)\s*(\d)(?:\s*[–-]\s*6)?\b/i;

export function remindersFrom(data = {}) {
  const out = [];
  const legendary = Array.isArray(data.legendaryActions) ? data.legendaryActions.filter((e) => e && (e.name || e.desc)) : [];
  if (legendary.length) {
    const n = int(data.legendaryCount, 0) || 3;
    out.push({ label: legendary.map((e) => e.name).filter(Boolean).join(', '), kind: 'legendary', max: n, used: 0 });
  }
  for (const key of ['traits', 'actions', 'bonusActions', 'reactions']) {
    for (const e of Array.isArray(data[key]) ? data[key] : []) {
      if (!e || typeof e !== 'object') continue;
      const text = `${e.name ?? ''} ${e.desc ?? ''}`;
      const name = String(e.name ?? '').replace(/\s*\([^)]*\)\s*$/, '').trim() || String(e.desc ?? '').slice(0, 30);
      const uses = USES.exec(text);
      const rech = RECHARGE.exec(text);
      if (rech) out.push({ label: name, kind: 'recharge', max: 1, used: 0, recharge: Number(rech[1]) });
      else if (uses && !/runde|round/i.test(uses[2])) out.push({ label: `${name} (${uses[1]}/${uses[2]})`, kind: 'uses', max: int(uses[1], 1), used: 0 });
    }
  }
  return out.map((r) => ({ id: newId('r'), ...r }));
}

// A combatant from a stored creature or character record (data member or flat).
export function combatantFromRecord(record, kind) {
  const d = record && typeof record === 'object' ? (record.data && typeof record.data === 'object' ? record.data : record) : {};
  const dex = int(d.dex, 10);
  const dexMod = Math.floor((dex - 10) / 2);
  if (kind === 'character') {
    const maxHp = int(d.maxHp, 0);
    const cur = d.currentHp === '' || d.currentHp === undefined || d.currentHp === null ? maxHp : int(d.currentHp, maxHp);
    return { name: d.name, kind, dexMod, hp: cur, maxHp, ac: d.ac, tempHp: d.playData?.tempHp, reminders: [] };
  }
  return { name: d.name, kind, dexMod, hp: int(d.hp, 0), maxHp: int(d.hp, 0), ac: d.ac, reminders: remindersFrom(d) };
}
