// Kreatur: a complete 5e statblock editor with a classic two-column statblock preview.
//
// data members (in this order): name, size, creatureType, alignment, cr, xp, pb, ac,
// acType, hp, hpFormula, speed, str, dex, con, int, wis, cha, saves, skills,
// vulnerabilities, resistances, immunities, conditionImmunities, senses, languages,
// languageNote, traits, actions, bonusActions, reactions, legendaryCount,
// legendaryActions, description, encounter, loot, imageUrl.
// Entry lists (traits, actions, …) are [{name, desc}]. xp and pb are derived from cr.
// The fields that the generator's line format carries are mapped in statblock_format.js.
import { abilityMod, signed, ABILITIES } from '../lib/abilities.js';
import { el, toast } from './common.js';
import { resolveImage } from './form.js';
import { mdField, mdInline, mdProse, mdEntries, mdTable, mdImage, mdJoin, mdSection } from './markdown.js';
import { creatorModule } from './page.js';
import { CR_VALUES, crToXp, proficiencyByCr, normalizeCr } from '../lib/encounter.js';
import { parse as parseDice } from '../lib/dice.js';
import { legendaryIntro, renderStatblockView, sensesLine } from './statblock_view.js';

const SIZES = { de: ['Winzig', 'Klein', 'Mittelgroß', 'Groß', 'Riesig', 'Gigantisch'],
  en: ['Tiny', 'Small', 'Medium', 'Large', 'Huge', 'Gargantuan'] };
const TYPES = { de: ['Aberration', 'Bestie', 'Drache', 'Elementar', 'Fee', 'Himmlisches Wesen', 'Humanoid', 'Konstrukt',
  'Monstrosität', 'Pflanze', 'Riese', 'Schleim', 'Schwarm', 'Unhold', 'Untoter'],
  en: ['Aberration', 'Beast', 'Celestial', 'Construct', 'Dragon', 'Elemental', 'Fey', 'Fiend', 'Giant', 'Humanoid',
    'Monstrosity', 'Ooze', 'Plant', 'Swarm', 'Undead'] };
const ALIGNMENTS = { de: ['Rechtschaffen Gut', 'Neutral Gut', 'Chaotisch Gut', 'Rechtschaffen Neutral', 'Neutral',
  'Chaotisch Neutral', 'Rechtschaffen Böse', 'Neutral Böse', 'Chaotisch Böse', 'Gesinnungslos'],
  en: ['Lawful Good', 'Neutral Good', 'Chaotic Good', 'Lawful Neutral', 'Neutral', 'Chaotic Neutral', 'Lawful Evil',
    'Neutral Evil', 'Chaotic Evil', 'Unaligned'] };

const lang = (t) => (t('kc.lang') === 'en' ? 'en' : 'de');

function schema(t) {
  const L = lang(t);
  return [
    { title: 'kc.cr.basics', fields: [
      { key: 'name', label: 'kc.name', span: 2, placeholder: 'kc.cr.name.ph' },
      { key: 'size', kind: 'select', custom: true, label: 'kc.cr.size', options: SIZES[L] },
      { key: 'creatureType', kind: 'select', custom: true, label: 'kc.cr.type', options: TYPES[L] },
      { key: 'alignment', kind: 'select', custom: true, label: 'kc.cr.alignment', span: 2, options: ALIGNMENTS[L] },
      { key: 'cr', kind: 'select', label: 'kc.cr.cr', options: [{ value: '', label: 'kc.none' }, ...CR_VALUES], default: '' },
    ] },
    { title: 'kc.cr.defense', fields: [
      { key: 'ac', kind: 'number', label: 'kc.cr.ac', min: 0, max: 40 },
      { key: 'acType', label: 'kc.cr.acType', placeholder: 'kc.cr.acType.ph', span: 3 },
      { key: 'hp', kind: 'number', label: 'kc.cr.hp', min: 0 },
      { key: 'hpFormula', label: 'kc.cr.hpFormula', placeholder: 'kc.cr.hpFormula.ph' },
      { key: 'speed', label: 'kc.cr.speed', placeholder: 'kc.cr.speed.ph', span: 2 },
    ] },
    { title: 'kc.abilities', fields: [{ kind: 'abilities' }] },
    { title: 'kc.cr.details', cols: 2, fields: [
      { key: 'saves', label: 'kc.cr.saves', placeholder: 'kc.cr.saves.ph' },
      { key: 'skills', label: 'kc.cr.skills', placeholder: 'kc.cr.skills.ph' },
      { key: 'vulnerabilities', label: 'kc.cr.vulnerabilities' },
      { key: 'resistances', label: 'kc.cr.resistances' },
      { key: 'immunities', label: 'kc.cr.immunities' },
      { key: 'conditionImmunities', label: 'kc.cr.conditionImmunities' },
      { key: 'senses', label: 'kc.cr.senses', placeholder: 'kc.cr.senses.ph' },
      { key: 'languages', label: 'kc.cr.languages' },
      { key: 'languageNote', label: 'kc.cr.languageNote', placeholder: 'kc.cr.languageNote.ph', span: 2 },
    ] },
    { title: 'kc.cr.features', fields: [
      { key: 'traits', kind: 'entries', label: 'kc.cr.traits', addLabel: 'kc.cr.add_trait' },
      { key: 'actions', kind: 'entries', label: 'kc.cr.actions', addLabel: 'kc.cr.add_action', descPlaceholder: 'kc.cr.action.ph' },
      { key: 'bonusActions', kind: 'entries', label: 'kc.cr.bonusActions', addLabel: 'kc.cr.add_bonus' },
      { key: 'reactions', kind: 'entries', label: 'kc.cr.reactions', addLabel: 'kc.cr.add_reaction' },
      { key: 'legendaryCount', kind: 'number', label: 'kc.cr.legendaryCount', min: 0, max: 10, span: 2 },
      { key: 'legendaryActions', kind: 'entries', label: 'kc.cr.legendaryActions', addLabel: 'kc.cr.add_legendary', hint: 'kc.cr.legendary.hint' },
    ] },
    { title: 'kc.cr.story', cols: 1, fields: [
      { key: 'description', kind: 'textarea', label: 'kc.cr.description', rows: 4 },
      { key: 'encounter', kind: 'textarea', label: 'kc.cr.encounter', rows: 3, hint: 'kc.cr.encounter.hint' },
      { key: 'loot', label: 'kc.cr.loot', placeholder: 'kc.cr.loot.ph' },
    ] },
    { title: 'kc.image', cols: 1, fields: [{ key: 'imageUrl', kind: 'image', label: 'kc.image.label' }] },
  ];
}

// xp and pb follow cr in the record.
function derive(v) {
  const out = {};
  for (const [k, val] of Object.entries(v)) {
    out[k] = val;
    if (k === 'cr') {
      const cr = normalizeCr(val);
      out.xp = cr ? crToXp(cr) : '';
      out.pb = cr ? proficiencyByCr(cr) : '';
    }
  }
  return out;
}

function metaLine(v, t) {
  const kind = [v.size, v.creatureType].map((s) => String(s ?? '').trim()).filter(Boolean).join(' ');
  const al = String(v.alignment ?? '').trim();
  return [kind, al].filter(Boolean).join(', ');
}

function withNote(a, b) {
  const x = String(a ?? '').trim(), y = String(b ?? '').trim();
  return y ? (x ? `${x} (${y})` : y) : x;
}

function abilityCell(score) { return `${score} (${signed(abilityMod(score))})`; }

function props(v, t) {
  return [
    ['kc.cr.saves', v.saves], ['kc.cr.skills', v.skills], ['kc.cr.vulnerabilities.long', v.vulnerabilities],
    ['kc.cr.resistances.long', v.resistances], ['kc.cr.immunities.long', v.immunities],
    ['kc.cr.conditionImmunities', v.conditionImmunities], ['kc.cr.senses', sensesLine(v, t)],
    ['kc.cr.languages', withNote(v.languages, v.languageNote) || '—'],
  ].filter(([, val]) => String(val ?? '').trim());
}

function challenge(v, t) {
  if (!v.cr) return '';
  return `${v.cr} (${Number(v.xp).toLocaleString(lang(t) === 'en' ? 'en-US' : 'de-DE')} ${t('kc.xp')})`;
}

function markdown(v, t) {
  const rule = '___';
  const top = [
    mdField(t('kc.cr.ac.long'), withNote(v.ac, v.acType)),
    mdField(t('kc.cr.hp.long'), withNote(v.hp, v.hpFormula)),
    mdField(t('kc.cr.speed'), v.speed),
  ].filter(Boolean).join('  \n');
  const abil = mdTable(ABILITIES.map((k) => t(`kc.ab.${k}`)), [ABILITIES.map((k) => abilityCell(v[k]))]);
  const mid = [
    ...props(v, t).map(([k, val]) => mdField(t(k), val)),
    v.cr ? `**${t('kc.cr.cr.long')}:** ${mdInline(challenge(v, t))} · **${t('kc.pb')}:** ${signed(Number(v.pb) || 2)}` : '',
  ].filter(Boolean).join('  \n');
  const legendary = (v.legendaryActions || []).length ? mdJoin(legendaryIntro(v, t), mdEntries(v.legendaryActions)).trim() : '';
  return mdJoin(
    `# ${mdInline(v.name)}`,
    metaLine(v, t) ? `*${mdInline(metaLine(v, t))}*` : '',
    mdImage(v.imageUrl, v.name),
    rule, top, rule, abil, rule, mid, rule,
    mdEntries(v.traits),
    mdSection(t('kc.cr.actions'), mdEntries(v.actions)),
    mdSection(t('kc.cr.bonusActions'), mdEntries(v.bonusActions)),
    mdSection(t('kc.cr.reactions'), mdEntries(v.reactions)),
    mdSection(t('kc.cr.legendaryActions'), legendary),
    mdSection(t('kc.cr.description'), mdProse(v.description)),
    mdSection(t('kc.cr.encounter'), String(v.encounter ?? '').trim() ? mdProse(v.encounter).split('\n').map((l) => `> ${l}`).join('\n') : ''),
    mdSection(t('kc.cr.loot'), mdProse(v.loot)),
  );
}

// ---------------------------------------------------------------- preview

// The same statblock the viewer shows (statblock_view.js).
function preview(target, v, t, page) {
  target.textContent = '';
  target.append(renderStatblockView(v, t, { image: (ref) => resolveImage(page.ctx, ref) }));
}

// ---------------------------------------------------------------- extra controls

function averageOf(formula) {
  const terms = parseDice(formula);
  let sum = 0;
  for (const term of terms) {
    const avg = term.kind === 'const' ? term.value : term.count * (term.sides + 1) / 2;
    sum += term.sign * avg;
  }
  return Math.max(0, Math.floor(sum));
}

function extend(page) {
  const { t, ctx } = page;
  const formulaField = page.form.field('hpFormula');
  if (formulaField) {
    formulaField.el.append(el('button', { type: 'button', class: 'kc-btn kc-mini', dataset: { action: 'hp-average' }, title: t('kc.cr.hp.avg.tip'),
      onclick: () => {
        const f = page.form.get().hpFormula;
        try { page.form.set({ hp: averageOf(f) }); } catch { toast(ctx, t('kc.cr.hp.avg.bad'), 'error'); }
      } }, t('kc.cr.hp.avg')));
  }
  const aiButton = el('button', { type: 'button', class: 'kc-btn kc-ai', dataset: { action: 'ai' }, hidden: true, title: t('kc.cr.ai.tip') }, t('kc.cr.ai'));
  page.actions.prepend(aiButton);
  import('./creature_ai.js').then((mod) => {
    if (typeof mod.generateInto !== 'function') return;
    aiButton.hidden = false;
    aiButton.addEventListener('click', async () => {
      aiButton.disabled = true;
      page.root.classList.add('kc-busy');
      try { await mod.generateInto(aiForm(page), ctx); } catch (err) {
        toast(ctx, t('kc.cr.ai.error', { error: err?.message || String(err) }), 'error');
      } finally {
        aiButton.disabled = false;
        page.root.classList.remove('kc-busy');
      }
    });
  }).catch(() => {});
}

// What the generator gets: read the fields, write parsed fields back (only those given).
function aiForm(page) {
  return {
    get: () => page.values(),
    set: (fields) => page.form.set(fields || {}),
    element: page.formEl,
    root: page.root,
    t: page.t,
  };
}

export const definition = {
  type: 'creature', title: 'kc.cr.title', subtitle: 'kc.cr.subtitle',
  schema, derive, derived: ['xp', 'pb'], markdown, preview, previewClass: 'kc-sb', extend,
};

const mod = creatorModule(definition);
export const mount = mod.mount;
export { markdown, averageOf };
