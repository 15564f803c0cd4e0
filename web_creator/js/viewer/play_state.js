// A character's play state between the tracker and the library: hit points,
// temporary hit points and conditions go back into the character's entry (its
// `currentHp` and `playData`), so the character page and the viewer's text show what
// happened at the table; conditions stored there come into the tracker.
//
// Conditions are stored as the character page shows them (the names in the current
// language, any free text kept); the tracker keeps the 5e conditions as keys.
// Writes go through save_updated_entity, which writes each file through a temporary
// file and a rename; the record is made by the character page itself
// (recordWithFields), so its Markdown is written from the same values.
import * as TEXTS from '../texts/creators.js';
import { recordWithFields } from './record_editor.js';

export const CONDITIONS = ['blinded', 'charmed', 'deafened', 'exhaustion', 'frightened', 'grappled', 'incapacitated',
  'invisible', 'paralyzed', 'petrified', 'poisoned', 'prone', 'restrained', 'stunned', 'unconscious'];

const fold = (s) => String(s ?? '').trim().toLocaleLowerCase();

const LABEL_TO_KEY = new Map();
for (const k of CONDITIONS) {
  LABEL_TO_KEY.set(fold(k), k);
  for (const table of [TEXTS.de, TEXTS.en]) {
    const label = table?.[`kc.cond.${k}`];
    if (label) LABEL_TO_KEY.set(fold(label), k);
  }
}

// Stored conditions (a list or a comma-separated text) as the tracker keeps them.
export function conditionsFromStore(value) {
  const list = Array.isArray(value) ? value : String(value ?? '').split(',');
  const out = [];
  for (const item of list) {
    const s = String(item ?? '').trim();
    if (!s) continue;
    const key = LABEL_TO_KEY.get(fold(s)) || s;
    if (!out.includes(key)) out.push(key);
  }
  return out;
}

// The tracker's conditions as the character page shows them.
export function conditionsForStore(conditions, t) {
  return (conditions || []).map((c) => (CONDITIONS.includes(c) ? t(`kc.cond.${c}`) : String(c)));
}

export function conditionLabel(c, t) {
  return CONDITIONS.includes(c) ? t(`kc.cond.${c}`) : String(c);
}

// What a combatant takes over from a stored character record.
export function playFromRecord(record) {
  const d = record && typeof record === 'object' ? (record.data && typeof record.data === 'object' ? record.data : record) : {};
  const p = d.playData && typeof d.playData === 'object' ? d.playData : {};
  const maxHp = Math.trunc(Number(d.maxHp)) || 0;
  const cur = d.currentHp === '' || d.currentHp === undefined || d.currentHp === null ? maxHp : Math.trunc(Number(d.currentHp));
  return {
    hp: Number.isFinite(cur) ? Math.max(0, cur) : maxHp,
    maxHp,
    tempHp: Math.max(0, Math.trunc(Number(p.tempHp)) || 0),
    conditions: conditionsFromStore(p.conditions),
  };
}

// Writes the play state of character combatants back, each a moment after its last
// change and one write per entry at a time. onError(combatant, error) reports a
// write that failed.
export function createWriteBack(ctx, t, { onError, delay = 400 } = {}) {
  const timers = new Map();     // source → timer
  const latest = new Map();     // source → combatant to write
  const chains = new Map();     // source → promise of the running write

  async function write(c) {
    const r = await ctx.api.read_json_data(c.source);
    if (!r || !r.success || !r.data || typeof r.data !== 'object') throw new Error(r?.error || 'read_json_data');
    const fields = { currentHp: c.hp, playTempHp: c.tempHp, playConditions: conditionsForStore(c.conditions, t).join(', ') };
    const rec = await recordWithFields(ctx, 'character', r.data, fields);
    if (!rec) throw new Error('character page');
    const ok = await ctx.api.save_updated_entity(c.source, rec);
    if (ok !== true) throw new Error('save_updated_entity');
  }

  function run(source) {
    timers.delete(source);
    const c = latest.get(source);
    latest.delete(source);
    if (!c) return chains.get(source) || Promise.resolve();
    const next = (chains.get(source) || Promise.resolve()).then(() => write(c)).catch((err) => onError?.(c, err));
    chains.set(source, next);
    next.finally(() => { if (chains.get(source) === next) chains.delete(source); });
    return next;
  }

  return {
    schedule(c) {
      if (!c || c.kind !== 'character' || !c.source) return;
      latest.set(c.source, c);
      clearTimeout(timers.get(c.source));
      timers.set(c.source, setTimeout(() => run(c.source), delay));
    },
    // Whether a write of this entry is still to come or running.
    pending(source) {
      return latest.has(source) || chains.has(source);
    },
    // Resolves once no write of this entry is to come or running.
    async settled(source) {
      while (latest.has(source) || chains.has(source)) {
        if (chains.has(source)) await chains.get(source).catch(() => {});
        else await new Promise((r) => setTimeout(r, Math.max(20, delay / 4)));
      }
    },
    async flush() {
      for (const [source, timer] of [...timers]) { clearTimeout(timer); run(source); }
      await Promise.all([...chains.values()]);
    },
  };
}
