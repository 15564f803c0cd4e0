// Zauber: level, school, casting time, range, components, duration, concentration and
// ritual, classes, description, at higher levels.
//
// data members (in this order): name, level, school, castingTime, range, componentV,
// componentS, componentM, material, duration, concentration, ritual, classes,
// attackSave, damage, description, higherLevels. level is 0 (cantrip) to 9; classes is
// a list of class keys.
import { mdField, mdInline, mdProse, mdJoin } from './markdown.js';
import { creatorModule } from './page.js';

const SCHOOLS = ['abjuration', 'conjuration', 'divination', 'enchantment', 'evocation', 'illusion', 'necromancy', 'transmutation'];
const CLASSES = ['artificer', 'bard', 'cleric', 'druid', 'paladin', 'ranger', 'sorcerer', 'warlock', 'wizard'];
const SUGGEST = {
  de: { castingTime: ['1 Aktion', '1 Bonusaktion', '1 Reaktion', '1 Minute', '10 Minuten', '1 Stunde', '8 Stunden'],
    range: ['Selbst', 'Berührung', '1,5 m', '9 m', '18 m', '36 m', '45 m', '90 m', '150 m', 'Sicht', 'Unbegrenzt'],
    duration: ['Unmittelbar', '1 Runde', '1 Minute', '10 Minuten', '1 Stunde', '8 Stunden', '24 Stunden', 'Bis gebannt'],
    attackSave: ['Nahkampf-Zauberangriff', 'Fernkampf-Zauberangriff', 'Stärke-Rettungswurf', 'Geschicklichkeits-Rettungswurf',
      'Konstitutions-Rettungswurf', 'Intelligenz-Rettungswurf', 'Weisheits-Rettungswurf', 'Charisma-Rettungswurf'] },
  en: { castingTime: ['1 action', '1 bonus action', '1 reaction', '1 minute', '10 minutes', '1 hour', '8 hours'],
    range: ['Self', 'Touch', '5 feet', '30 feet', '60 feet', '120 feet', '150 feet', '300 feet', 'Sight', 'Unlimited'],
    duration: ['Instantaneous', '1 round', '1 minute', '10 minutes', '1 hour', '8 hours', '24 hours', 'Until dispelled'],
    attackSave: ['Melee spell attack', 'Ranged spell attack', 'Strength save', 'Dexterity save', 'Constitution save',
      'Intelligence save', 'Wisdom save', 'Charisma save'] },
};

const lang = (t) => (t('kc.lang') === 'en' ? 'en' : 'de');

function schema(t) {
  const S = SUGGEST[lang(t)];
  return [
    { title: 'kc.sp.basics', fields: [
      { key: 'name', label: 'kc.name', span: 2, placeholder: 'kc.sp.name.ph' },
      { key: 'level', kind: 'select', numeric: true, label: 'kc.sp.level', default: 1,
        options: [...Array(10).keys()].map((n) => ({ value: n, label: n === 0 ? 'kc.sp.cantrip' : `kc.sp.level.${n}` })) },
      { key: 'school', kind: 'select', label: 'kc.sp.school', options: SCHOOLS.map((k) => ({ value: k, label: `kc.sp.school.${k}` })) },
      { key: 'castingTime', kind: 'select', custom: true, label: 'kc.sp.castingTime', options: S.castingTime, default: S.castingTime[0] },
      { key: 'range', kind: 'select', custom: true, label: 'kc.sp.range', options: S.range },
      { key: 'duration', kind: 'select', custom: true, label: 'kc.sp.duration', options: S.duration, default: S.duration[0] },
      { key: 'concentration', kind: 'checkbox', label: 'kc.sp.concentration' },
      { key: 'ritual', kind: 'checkbox', label: 'kc.sp.ritual' },
    ] },
    { title: 'kc.sp.components', fields: [
      { key: 'componentV', kind: 'checkbox', label: 'kc.sp.v', default: true },
      { key: 'componentS', kind: 'checkbox', label: 'kc.sp.s', default: true },
      { key: 'componentM', kind: 'checkbox', label: 'kc.sp.m' },
      { key: 'material', label: 'kc.sp.material', placeholder: 'kc.sp.material.ph' },
    ] },
    { title: 'kc.sp.classesSection', fields: [
      { key: 'classes', kind: 'chips', label: 'kc.sp.classes', options: CLASSES.map((k) => ({ value: k, label: `kc.sp.class.${k}` })) },
    ] },
    { title: 'kc.sp.effect', fields: [
      { key: 'attackSave', kind: 'select', custom: true, label: 'kc.sp.attackSave', options: S.attackSave, span: 2 },
      { key: 'damage', label: 'kc.sp.damage', placeholder: 'kc.sp.damage.ph', span: 2 },
      { key: 'description', kind: 'textarea', label: 'kc.sp.description', rows: 7, span: 4 },
      { key: 'higherLevels', kind: 'textarea', label: 'kc.sp.higherLevels', rows: 3, span: 4 },
    ] },
  ];
}

function levelLine(v, t) {
  const school = t(`kc.sp.school.${v.school}`);
  const lvl = Number(v.level) || 0;
  const base = lvl === 0 ? t('kc.sp.cantrip.line', { school }) : t('kc.sp.level.line', { n: lvl, school });
  return v.ritual ? `${base} (${t('kc.sp.ritual')})` : base;
}

function components(v, t) {
  const c = [v.componentV ? t('kc.sp.v.short') : '', v.componentS ? t('kc.sp.s.short') : '',
    v.componentM ? (String(v.material ?? '').trim() ? `${t('kc.sp.m.short')} (${v.material.trim()})` : t('kc.sp.m.short')) : ''];
  return c.filter(Boolean).join(', ');
}

// The duration line: with concentration the words "Konzentration, bis zu" go in
// front once, also when the user already typed them (in either language).
const CONCENTRATION = /^\s*(konzentration|concentration)\s*,?\s*(bis\s+zu|up\s+to)?\s*/i;

export function durationLine(v, t) {
  const duration = String(v.duration ?? '').trim();
  if (!v.concentration) return duration;
  const rest = duration.replace(CONCENTRATION, '').trim();
  return rest ? t('kc.sp.conc.line', { d: rest }) : t('kc.sp.concentration');
}

function markdown(v, t) {
  return mdJoin(
    `# ${mdInline(v.name)}`,
    `*${mdInline(levelLine(v, t))}*`,
    [mdField(t('kc.sp.castingTime'), v.castingTime), mdField(t('kc.sp.range'), v.range),
      mdField(t('kc.sp.components'), components(v, t)),
      mdField(t('kc.sp.duration'), durationLine(v, t)),
      mdField(t('kc.sp.attackSave'), v.attackSave), mdField(t('kc.sp.damage'), v.damage),
      mdField(t('kc.sp.classes'), (v.classes || []).map((c) => t(`kc.sp.class.${c}`)).join(', '))].filter(Boolean).join('  \n'),
    mdProse(v.description),
    String(v.higherLevels ?? '').trim() ? `***${t('kc.sp.higherLevels')}.*** ${mdProse(v.higherLevels)}` : '',
  );
}

export const definition = { type: 'spell', title: 'kc.sp.title', subtitle: 'kc.sp.subtitle', schema, markdown };
export const mount = creatorModule(definition).mount;
export { markdown };
