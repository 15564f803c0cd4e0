// Charakter: a player character sheet, with the game master's private document
// (dmMarkdown, written beside the sheet as "<name>_DM.md") and the play-time state in
// data.playData.
//
// data members (in this order): name, playerName, race, class, subclass, level,
// background, alignment, experience, maxHp, currentHp, hitDice, ac, speed, str, dex,
// con, int, wis, cha, savingThrows, skills, proficiencies, languages, equipment, money,
// features, spellcastingAbility, spellSlots, spells, appearance, personalityTraits,
// ideals, bonds, flaws, backstory, imageUrl, dmNotes, dmSecrets, dmHooks, then members
// a loaded record carried, then playData.
// savingThrows and skills are {key: 1 (proficient) | 2 (expertise)}. playData holds
// inspiration, exhaustion, tempHp, deathSaves {successes, failures} and conditions,
// overlaid on whatever playData the entry already had (the viewer keeps its own members
// there). currentHp stays at the top of data and never goes into playData, so the
// library's rule that keeps a stored current HP on a save at full HP stays in force.
import { abilityMod, signed, ABILITIES } from '../lib/abilities.js';
import { el } from './common.js';
import { mdField, mdInline, mdProse, mdEntries, mdTable, mdImage, mdJoin, mdSection, mdLines,
  renderMarkdown } from './markdown.js';
import { creatorModule } from './page.js';
import { proficiencyByLevel } from '../lib/encounter.js';

export const SKILLS = [
  ['acrobatics', 'dex'], ['arcana', 'int'], ['athletics', 'str'], ['performance', 'cha'], ['intimidation', 'cha'],
  ['sleightOfHand', 'dex'], ['history', 'int'], ['medicine', 'wis'], ['stealth', 'dex'], ['animalHandling', 'wis'],
  ['insight', 'wis'], ['investigation', 'int'], ['nature', 'int'], ['religion', 'int'], ['deception', 'cha'],
  ['survival', 'wis'], ['persuasion', 'cha'], ['perception', 'wis'],
];

const CLASSES = { de: ['Barbar', 'Barde', 'Druide', 'Hexenmeister', 'Kämpfer', 'Kleriker', 'Magier', 'Mönch', 'Paladin',
  'Schurke', 'Waldläufer', 'Zauberer'],
en: ['Barbarian', 'Bard', 'Cleric', 'Druid', 'Fighter', 'Monk', 'Paladin', 'Ranger', 'Rogue', 'Sorcerer', 'Warlock', 'Wizard'] };
const RACES = { de: ['Mensch', 'Elf', 'Zwerg', 'Halbling', 'Gnom', 'Halbelf', 'Halbork', 'Drachenblütiger', 'Tiefling', 'Ork', 'Goliath', 'Aasimar'],
  en: ['Human', 'Elf', 'Dwarf', 'Halfling', 'Gnome', 'Half-Elf', 'Half-Orc', 'Dragonborn', 'Tiefling', 'Orc', 'Goliath', 'Aasimar'] };
const ALIGNMENTS = { de: ['Rechtschaffen Gut', 'Neutral Gut', 'Chaotisch Gut', 'Rechtschaffen Neutral', 'Neutral',
  'Chaotisch Neutral', 'Rechtschaffen Böse', 'Neutral Böse', 'Chaotisch Böse'],
en: ['Lawful Good', 'Neutral Good', 'Chaotic Good', 'Lawful Neutral', 'Neutral', 'Chaotic Neutral', 'Lawful Evil', 'Neutral Evil', 'Chaotic Evil'] };

// The skills in the alphabetical order of the page's language.
export function skillsInOrder(t) {
  const locale = lang(t) === 'en' ? 'en' : 'de';
  return SKILLS.slice().sort(([a], [b]) => t(`kc.skill.${a}`).localeCompare(t(`kc.skill.${b}`), locale));
}

const PLAY_KEYS = ['playInspiration', 'playExhaustion', 'playTempHp', 'playDeathSuccesses', 'playDeathFailures', 'playConditions'];

const lang = (t) => (t('kc.lang') === 'en' ? 'en' : 'de');

function schema(t) {
  const L = lang(t);
  return [
    { title: 'kc.ch.basics', fields: [
      { key: 'name', label: 'kc.name', span: 2, placeholder: 'kc.ch.name.ph' },
      { key: 'playerName', label: 'kc.ch.playerName', span: 2 },
      { key: 'race', kind: 'select', custom: true, label: 'kc.ch.race', options: RACES[L] },
      { key: 'class', kind: 'select', custom: true, label: 'kc.ch.class', options: CLASSES[L] },
      { key: 'subclass', label: 'kc.ch.subclass' },
      { key: 'level', kind: 'number', label: 'kc.ch.level', min: 1, max: 20, default: 1 },
      { key: 'background', label: 'kc.ch.background', span: 2 },
      { key: 'alignment', kind: 'select', custom: true, label: 'kc.ch.alignment', options: ALIGNMENTS[L] },
      { key: 'experience', kind: 'number', label: 'kc.ch.experience', min: 0 },
    ] },
    { title: 'kc.ch.combat', fields: [
      { key: 'maxHp', kind: 'number', label: 'kc.ch.maxHp', min: 0 },
      { key: 'currentHp', kind: 'number', label: 'kc.ch.currentHp', min: 0 },
      { key: 'hitDice', label: 'kc.ch.hitDice', placeholder: 'kc.ch.hitDice.ph' },
      { key: 'ac', kind: 'number', label: 'kc.ch.ac', min: 0, max: 40 },
      { key: 'speed', label: 'kc.ch.speed', placeholder: 'kc.ch.speed.ph', span: 2 },
    ] },
    { title: 'kc.abilities', fields: [{ kind: 'abilities' }] },
    { title: 'kc.ch.profs', fields: [
      { key: 'savingThrows', kind: 'profs', label: 'kc.ch.savingThrows', items: ABILITIES.map((k) => ({ key: k, label: `kc.ab.${k}` })) },
      { key: 'skills', kind: 'profs', label: 'kc.ch.skills', expertise: true, items: skillsInOrder(t).map(([k, a]) => ({ key: k, label: `kc.skill.${k}`, ability: a })) },
      { key: 'proficiencies', kind: 'textarea', label: 'kc.ch.proficiencies', rows: 2, span: 2, placeholder: 'kc.ch.proficiencies.ph' },
      { key: 'languages', kind: 'textarea', label: 'kc.ch.languages', rows: 2, span: 2 },
    ] },
    { title: 'kc.ch.gear', cols: 2, fields: [
      { key: 'equipment', kind: 'textarea', label: 'kc.ch.equipment', rows: 4, hint: 'kc.ch.lines.hint' },
      { key: 'money', label: 'kc.ch.money', placeholder: 'kc.ch.money.ph' },
      { key: 'features', kind: 'entries', label: 'kc.ch.features', span: 2, addLabel: 'kc.ch.add_feature' },
    ] },
    { title: 'kc.ch.magic', fields: [
      { key: 'spellcastingAbility', kind: 'select', label: 'kc.ch.spellcastingAbility',
        options: [{ value: '', label: 'kc.none' }, ...ABILITIES.slice(3).map((k) => ({ value: k, label: `kc.ab.${k}` }))], default: '' },
      { key: 'spellSlots', label: 'kc.ch.spellSlots', placeholder: 'kc.ch.spellSlots.ph', span: 3 },
      { key: 'spells', kind: 'textarea', label: 'kc.ch.spells', rows: 4, span: 4, hint: 'kc.ch.lines.hint' },
    ] },
    { title: 'kc.ch.persona', cols: 2, fields: [
      { key: 'appearance', kind: 'textarea', label: 'kc.ch.appearance', rows: 3 },
      { key: 'personalityTraits', kind: 'textarea', label: 'kc.ch.personalityTraits', rows: 3 },
      { key: 'ideals', kind: 'textarea', label: 'kc.ch.ideals', rows: 2 },
      { key: 'bonds', kind: 'textarea', label: 'kc.ch.bonds', rows: 2 },
      { key: 'flaws', kind: 'textarea', label: 'kc.ch.flaws', rows: 2 },
      { key: 'backstory', kind: 'textarea', label: 'kc.ch.backstory', rows: 4 },
    ] },
    { title: 'kc.image', cols: 1, fields: [{ key: 'imageUrl', kind: 'image', label: 'kc.image.label' }] },
    { title: 'kc.ch.dm', hint: 'kc.ch.dm.hint', class: 'kc-dm', cols: 1, fields: [
      { key: 'dmNotes', kind: 'textarea', label: 'kc.ch.dmNotes', rows: 3 },
      { key: 'dmSecrets', kind: 'textarea', label: 'kc.ch.dmSecrets', rows: 3 },
      { key: 'dmHooks', kind: 'textarea', label: 'kc.ch.dmHooks', rows: 3 },
    ] },
    { title: 'kc.ch.play', hint: 'kc.ch.play.hint', class: 'kc-play', fields: [
      { key: 'playInspiration', kind: 'checkbox', label: 'kc.ch.inspiration' },
      { key: 'playExhaustion', kind: 'number', label: 'kc.ch.exhaustion', min: 0, max: 6, default: 0 },
      { key: 'playTempHp', kind: 'number', label: 'kc.ch.tempHp', min: 0, default: 0 },
      { key: 'playDeathSuccesses', kind: 'number', label: 'kc.ch.deathSuccesses', min: 0, max: 3, default: 0 },
      { key: 'playDeathFailures', kind: 'number', label: 'kc.ch.deathFailures', min: 0, max: 3, default: 0 },
      { key: 'playConditions', label: 'kc.ch.conditions', span: 3 },
    ] },
  ];
}

const num = (v, d = 0) => (v === '' || v === null || v === undefined || !Number.isFinite(Number(v)) ? d : Number(v));

export function sheetNumbers(v) {
  const pb = proficiencyByLevel(num(v.level, 1));
  const mod = Object.fromEntries(ABILITIES.map((k) => [k, abilityMod(num(v[k], 10))]));
  const saves = Object.fromEntries(ABILITIES.map((k) => [k, mod[k] + (v.savingThrows?.[k] ? pb : 0)]));
  const skills = Object.fromEntries(SKILLS.map(([k, a]) => [k, mod[a] + pb * (Number(v.skills?.[k]) || 0)]));
  const passive = 10 + skills.perception;
  const cast = v.spellcastingAbility && mod[v.spellcastingAbility] !== undefined ? v.spellcastingAbility : '';
  return { pb, mod, saves, skills, passive, initiative: mod.dex,
    spellDc: cast ? 8 + pb + mod[cast] : null, spellAttack: cast ? pb + mod[cast] : null };
}

function markdown(v, t) {
  const n = sheetNumbers(v);
  const who = [v.race, [v.class, v.subclass ? `(${v.subclass})` : ''].filter(Boolean).join(' '),
    v.level ? t('kc.ch.level.n', { n: v.level }) : ''].map((s) => String(s ?? '').trim()).filter(Boolean).join(' · ');
  const lines = (key) => mdLines(v[key]);
  const profSaves = ABILITIES.filter((k) => v.savingThrows?.[k]).map((k) => `${t(`kc.ab.${k}`)} ${signed(n.saves[k])}`).join(', ');
  const profSkills = skillsInOrder(t).filter(([k]) => v.skills?.[k]).map(([k]) => `${t(`kc.skill.${k}`)} ${signed(n.skills[k])}${v.skills[k] === 2 ? ' ★' : ''}`).join(', ');
  const core = [
    mdField(t('kc.ch.ac'), v.ac), mdField(t('kc.ch.hp'), v.maxHp !== '' ? `${num(v.currentHp, num(v.maxHp))} / ${v.maxHp}` : ''),
    mdField(t('kc.ch.hitDice'), v.hitDice), mdField(t('kc.ch.speed'), v.speed),
    mdField(t('kc.ch.initiative'), signed(n.initiative)), mdField(t('kc.pb'), signed(n.pb)),
    mdField(t('kc.ch.passive'), n.passive),
  ].filter(Boolean).join('  \n');
  const magic = [
    v.spellcastingAbility ? mdField(t('kc.ch.spellcastingAbility'), t(`kc.ab.${v.spellcastingAbility}`)) : '',
    n.spellDc !== null ? mdField(t('kc.ch.spellDc'), n.spellDc) : '',
    n.spellAttack !== null ? mdField(t('kc.ch.spellAttack'), signed(n.spellAttack)) : '',
    mdField(t('kc.ch.spellSlots'), v.spellSlots),
  ].filter(Boolean).join('  \n');
  return mdJoin(
    `# ${mdInline(v.name)}`,
    who ? `*${mdInline(who)}*` : '',
    [mdField(t('kc.ch.background'), v.background), mdField(t('kc.ch.alignment'), v.alignment),
      mdField(t('kc.ch.playerName'), v.playerName), mdField(t('kc.ch.experience'), v.experience)].filter(Boolean).join('  \n'),
    mdImage(v.imageUrl, v.name),
    core,
    mdTable(ABILITIES.map((k) => t(`kc.ab.${k}`)), [ABILITIES.map((k) => `${num(v[k], 10)} (${signed(n.mod[k])})`)]),
    [mdField(t('kc.ch.savingThrows'), profSaves), mdField(t('kc.ch.skills'), profSkills)].filter(Boolean).join('  \n'),
    mdSection(t('kc.ch.proficiencies'), mdProse(v.proficiencies)),
    mdSection(t('kc.ch.languages'), mdProse(v.languages)),
    mdSection(t('kc.ch.equipment'), [lines('equipment'), mdField(t('kc.ch.money'), v.money)].filter(Boolean).join('\n\n')),
    mdSection(t('kc.ch.features'), mdEntries(v.features)),
    mdSection(t('kc.ch.spells'), [magic, lines('spells')].filter(Boolean).join('\n\n')),
    mdSection(t('kc.ch.appearance'), mdProse(v.appearance)),
    mdSection(t('kc.ch.personalityTraits'), mdProse(v.personalityTraits)),
    mdSection(t('kc.ch.ideals'), mdProse(v.ideals)),
    mdSection(t('kc.ch.bonds'), mdProse(v.bonds)),
    mdSection(t('kc.ch.flaws'), mdProse(v.flaws)),
    mdSection(t('kc.ch.backstory'), mdProse(v.backstory)),
  );
}

// Empty unless the private part holds something: an empty dmMarkdown writes no DM
// document, and an older one stays in the library.
function dmMarkdown(v, t) {
  const parts = [
    mdSection(t('kc.ch.dmNotes'), mdProse(v.dmNotes)),
    mdSection(t('kc.ch.dmSecrets'), mdProse(v.dmSecrets)),
    mdSection(t('kc.ch.dmHooks'), mdLines(v.dmHooks)),
  ].filter(Boolean);
  if (!parts.length) return '';
  return mdJoin(`# ${mdInline(v.name)} — ${t('kc.ch.dm.doc')}`, parts);
}

function playState(v) {
  return {
    inspiration: !!v.playInspiration,
    exhaustion: num(v.playExhaustion),
    tempHp: num(v.playTempHp),
    deathSaves: { successes: num(v.playDeathSuccesses), failures: num(v.playDeathFailures) },
    conditions: String(v.playConditions ?? '').split(',').map((s) => s.trim()).filter(Boolean),
  };
}

function fromPlayData(p) {
  const out = {};
  if ('inspiration' in p) out.playInspiration = !!p.inspiration;
  if ('exhaustion' in p) out.playExhaustion = num(p.exhaustion);
  if ('tempHp' in p) out.playTempHp = num(p.tempHp);
  if (p.deathSaves && typeof p.deathSaves === 'object') {
    out.playDeathSuccesses = num(p.deathSaves.successes);
    out.playDeathFailures = num(p.deathSaves.failures);
  }
  if ('conditions' in p) out.playConditions = Array.isArray(p.conditions) ? p.conditions.join(', ') : String(p.conditions ?? '');
  return out;
}

async function preview(target, v, t) {
  const sheet = el('div', { class: 'kc-md' });
  const parts = [sheet];
  const dm = dmMarkdown(v, t);
  let dmBox = null;
  if (dm) {
    dmBox = el('div', { class: 'kc-md' });
    parts.push(el('section', { class: 'kc-dm-preview' }, el('h4', { text: t('kc.ch.dm.preview') }), dmBox));
  }
  target.textContent = '';
  target.append(...parts);
  await renderMarkdown(sheet, markdown(v, t));
  if (dmBox) await renderMarkdown(dmBox, dm);
}

// The library may keep a stored current HP (see above); show what was stored.
async function afterSave(page, res) {
  try {
    const r = await page.ctx.api.read_json_data(res.path);
    const stored = r && r.success && r.data && r.data.data ? r.data.data.currentHp : undefined;
    if (stored !== undefined && String(stored) !== String(page.form.get().currentHp)) page.form.set({ currentHp: stored });
  } catch { /* the save itself succeeded; the form keeps what it shows */ }
}

function onValues(v, page) {
  const n = sheetNumbers(v);
  for (const [field, values] of [['savingThrows', n.saves], ['skills', n.skills]]) {
    const f = page.form.field(field);
    if (!f || !f.outputs) continue;
    for (const out of f.outputs.querySelectorAll('output[data-prof]')) out.textContent = signed(values[out.dataset.prof] ?? 0);
  }
}

export const definition = {
  type: 'character', onValues, title: 'kc.ch.title', subtitle: 'kc.ch.subtitle',
  schema, markdown, dmMarkdown, preview, playData: true, playKeys: PLAY_KEYS, playState, fromPlayData, afterSave,
};

export const mount = creatorModule(definition).mount;
export { markdown, dmMarkdown };
