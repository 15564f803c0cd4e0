// The classic 5e statblock of a creature record, one renderer for the creature page's
// preview and the viewer: parchment, red rules, small-caps headings, italic action
// names, two columns where there is room. Every field the creature page writes is
// shown; the lines follow the order of the published statblocks:
//   name / size type, alignment / Armor Class / Hit Points / Speed / the six scores /
//   Saving Throws / Skills / Damage Vulnerabilities / Damage Resistances /
//   Damage Immunities / Condition Immunities / Senses / Languages /
//   Challenge (XP) with Proficiency Bonus / traits / Actions / Bonus Actions /
//   Reactions / Legendary Actions (with their introduction)
// and after the block the picture, the description, the read-aloud text and the loot.
//
// renderStatblockView(values, t, {image}) → element. `values` are the record's data
// members (xp and pb are derived from cr when missing); `t` translates the creature
// page's text keys; `image(ref)` answers a Promise of a displayable source or null.
import { crToXp, normalizeCr, proficiencyByCr } from '../lib/encounter.js';

const ABILITIES = ['str', 'dex', 'con', 'int', 'wis', 'cha'];
const MINUS = '\u2212';

const text = (v) => (v === undefined || v === null ? '' : String(v).trim());

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false || c === '') continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

// "+5", "−4" (a real minus sign, as printed statblocks have it).
export function signedMod(n) {
  return n >= 0 ? `+${n}` : `${MINUS}${-n}`;
}

export function abilityModOf(score) {
  const n = Number(score);
  return Number.isFinite(n) && String(score).trim() !== '' ? Math.floor((n - 10) / 2) : 0;
}

function abilityCell(score) {
  const s = text(score);
  if (!s) return '10 (+0)';
  return `${s} (${signedMod(abilityModOf(s))})`;
}

function withNote(a, b) {
  const x = text(a);
  const y = text(b);
  return y ? (x ? `${x} (${y})` : y) : x;
}

function locale(t) {
  return t('kc.lang') === 'en' ? 'en-US' : 'de-DE';
}

// The skill bonus for Perception written in the skills line ("Perception +3",
// "Wahrnehmung +5"), or null.
function perceptionBonus(skills) {
  const m = /(perception|wahrnehmung)\s*([+\-\u2212])\s*(\d+)/i.exec(text(skills));
  if (!m) return null;
  return (m[2] === '+' ? 1 : -1) * Number(m[3]);
}

// Senses as printed: the passive Perception is always named; when the record's
// senses do not name it, it follows from the Perception skill or from Wisdom.
export function sensesLine(v, t) {
  const senses = text(v.senses);
  if (/passiv/i.test(senses)) return senses;
  const bonus = perceptionBonus(v.skills);
  const passive = 10 + (bonus === null ? abilityModOf(v.wis) : bonus);
  const tail = t('kc.sb.passive', { n: passive });
  return senses ? `${senses}, ${tail}` : tail;
}

export function challengeOf(v) {
  const cr = normalizeCr(v.cr) || text(v.cr);
  if (!cr) return null;
  const xp = text(v.xp) !== '' && Number.isFinite(Number(v.xp)) ? Number(v.xp) : crToXp(cr);
  const pb = text(v.pb) !== '' && Number.isFinite(Number(v.pb)) ? Number(v.pb) : proficiencyByCr(cr);
  return { cr, xp, pb };
}

export function legendaryIntro(v, t) {
  const n = Number(v.legendaryCount) || 3;
  return t('kc.cr.legendary.intro', { name: text(v.name) || t('kc.cr.the_creature'), n });
}

function prop(label, value, extra) {
  const v = text(value);
  if (!v) return null;
  return el('p', { class: 'sb-prop' }, el('strong', {}, label), ' ', v, extra || null);
}

function entries(list) {
  return (Array.isArray(list) ? list : []).filter((e) => e && (text(e.name) || text(e.desc))).map((e) =>
    el('p', { class: 'sb-entry' }, text(e.name) ? el('strong', {}, el('em', {}, `${text(e.name)}.`)) : null,
      text(e.name) && text(e.desc) ? ' ' : null, text(e.desc)));
}

function block(title, nodes, intro) {
  if (!nodes.length) return null;
  return el('div', { class: 'sb-block' }, el('h4', { class: 'sb-h' }, title),
    intro ? el('p', { class: 'sb-entry sb-intro' }, intro) : null, nodes);
}

export function renderStatblockView(v, t, { image } = {}) {
  const kind = [text(v.size), text(v.creatureType)].filter(Boolean).join(' ');
  const meta = [kind, text(v.alignment)].filter(Boolean).join(', ');
  const ch = challengeOf(v);
  const fmt = (n) => Number(n).toLocaleString(locale(t));
  const sb = el('div', { class: 'sb-statblock', dataset: { statblock: '' } },
    el('div', { class: 'sb-head' },
      el('h3', { class: 'sb-name' }, text(v.name) || t('kc.cr.unnamed')),
      meta ? el('p', { class: 'sb-meta' }, meta) : null),
    el('hr', { class: 'sb-rule' }),
    prop(t('kc.cr.ac.long'), withNote(v.ac, v.acType)),
    prop(t('kc.cr.hp.long'), withNote(v.hp, v.hpFormula)),
    prop(t('kc.cr.speed'), v.speed),
    el('hr', { class: 'sb-rule' }),
    el('table', { class: 'sb-abilities' },
      el('thead', {}, el('tr', {}, ABILITIES.map((k) => el('th', { scope: 'col' }, t(`kc.ab.${k}`))))),
      el('tbody', {}, el('tr', {}, ABILITIES.map((k) => el('td', {}, abilityCell(v[k])))))),
    el('hr', { class: 'sb-rule' }),
    prop(t('kc.cr.saves'), v.saves),
    prop(t('kc.cr.skills'), v.skills),
    prop(t('kc.cr.vulnerabilities.long'), v.vulnerabilities),
    prop(t('kc.cr.resistances.long'), v.resistances),
    prop(t('kc.cr.immunities.long'), v.immunities),
    prop(t('kc.cr.conditionImmunities'), v.conditionImmunities),
    prop(t('kc.cr.senses'), sensesLine(v, t)),
    prop(t('kc.cr.languages'), withNote(v.languages, v.languageNote) || '—'),
    ch ? el('p', { class: 'sb-prop sb-cr' },
      el('span', { class: 'sb-cr-main' }, el('strong', {}, t('kc.cr.cr.long')), ' ', `${ch.cr} (${fmt(ch.xp)} ${t('kc.xp')})`),
      el('span', { class: 'sb-pb' }, el('strong', {}, t('kc.pb')), ' ', signedMod(ch.pb))) : null,
    el('hr', { class: 'sb-rule' }),
    entries(v.traits),
    block(t('kc.cr.actions'), entries(v.actions)),
    block(t('kc.cr.bonusActions'), entries(v.bonusActions)),
    block(t('kc.cr.reactions'), entries(v.reactions)),
    block(t('kc.cr.legendaryActions'), entries(v.legendaryActions), legendaryIntro(v, t)));

  const img = el('img', { class: 'sb-image', alt: text(v.name), hidden: true });
  if (text(v.imageUrl) && image) {
    Promise.resolve(image(text(v.imageUrl))).then((src) => {
      if (src) { img.src = src; img.hidden = false; }
    }).catch(() => {});
  }
  const section = (cls, title, body) => el('section', { class: cls }, el('h4', {}, title), body);
  const extra = el('div', { class: 'sb-extra' },
    text(v.imageUrl) ? img : null,
    text(v.description) ? section('sb-description', t('kc.cr.description'), el('p', {}, text(v.description))) : null,
    text(v.encounter) ? section('sb-encounter', t('kc.cr.encounter'), el('blockquote', { class: 'sb-read-aloud' }, text(v.encounter))) : null,
    text(v.loot) ? section('sb-loot', t('kc.cr.loot'), el('p', {}, text(v.loot))) : null);
  return el('div', { class: 'sb-view' }, sb, extra.childElementCount ? extra : null);
}
