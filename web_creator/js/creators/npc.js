// NPC: personality, alignment, occupation, race, appearance, bio, secrets, plot hooks,
// image and handouts (extraFiles, saved into the library's documents).
//
// data members (in this order): name, race, occupation, alignment, age, gender,
// location, faction, appearance, personality, voice, bio, motivation, relationships,
// secrets, plotHooks, ac, hp, cr, combat, imageUrl.
// The NPC chat sends `alignment`, `personality` and this page's Markdown as the NPC's
// sheet; the lore index reads race, occupation, bio and secrets.
import { mdField, mdInline, mdProse, mdImage, mdJoin, mdSection, mdLines } from './markdown.js';
import { creatorModule, attachmentsToExtraFiles, extraFilesToAttachments, ATTACHMENTS_SECTION } from './page.js';
import { CR_VALUES } from '../lib/encounter.js';

const ALIGNMENTS = { de: ['Rechtschaffen Gut', 'Neutral Gut', 'Chaotisch Gut', 'Rechtschaffen Neutral', 'Neutral',
  'Chaotisch Neutral', 'Rechtschaffen Böse', 'Neutral Böse', 'Chaotisch Böse'],
en: ['Lawful Good', 'Neutral Good', 'Chaotic Good', 'Lawful Neutral', 'Neutral', 'Chaotic Neutral', 'Lawful Evil', 'Neutral Evil', 'Chaotic Evil'] };
const RACES = { de: ['Mensch', 'Elf', 'Zwerg', 'Halbling', 'Gnom', 'Halbelf', 'Halbork', 'Drachenblütiger', 'Tiefling', 'Ork', 'Goblin'],
  en: ['Human', 'Elf', 'Dwarf', 'Halfling', 'Gnome', 'Half-Elf', 'Half-Orc', 'Dragonborn', 'Tiefling', 'Orc', 'Goblin'] };

const lang = (t) => (t('kc.lang') === 'en' ? 'en' : 'de');

function schema(t) {
  const L = lang(t);
  return [
    { title: 'kc.npc.basics', fields: [
      { key: 'name', label: 'kc.name', span: 2, placeholder: 'kc.npc.name.ph' },
      { key: 'race', kind: 'select', custom: true, label: 'kc.npc.race', options: RACES[L] },
      { key: 'occupation', label: 'kc.npc.occupation', placeholder: 'kc.npc.occupation.ph' },
      { key: 'alignment', kind: 'select', custom: true, label: 'kc.npc.alignment', span: 2, options: ALIGNMENTS[L] },
      { key: 'age', label: 'kc.npc.age' },
      { key: 'gender', label: 'kc.npc.gender' },
      { key: 'location', label: 'kc.npc.location', span: 2 },
      { key: 'faction', label: 'kc.npc.faction', span: 2 },
    ] },
    { title: 'kc.npc.persona', cols: 2, fields: [
      { key: 'appearance', kind: 'textarea', label: 'kc.npc.appearance', rows: 3 },
      { key: 'personality', kind: 'textarea', label: 'kc.npc.personality', rows: 3, hint: 'kc.npc.personality.hint' },
      { key: 'voice', kind: 'textarea', label: 'kc.npc.voice', rows: 2, span: 2, placeholder: 'kc.npc.voice.ph' },
    ] },
    { title: 'kc.npc.background', cols: 1, fields: [
      { key: 'bio', kind: 'textarea', label: 'kc.npc.bio', rows: 5 },
      { key: 'motivation', kind: 'textarea', label: 'kc.npc.motivation', rows: 2 },
      { key: 'relationships', kind: 'textarea', label: 'kc.npc.relationships', rows: 2 },
    ] },
    { title: 'kc.npc.dm', class: 'kc-dm', cols: 1, fields: [
      { key: 'secrets', kind: 'textarea', label: 'kc.npc.secrets', rows: 3 },
      { key: 'plotHooks', kind: 'textarea', label: 'kc.npc.plotHooks', rows: 3, hint: 'kc.lines.hint' },
    ] },
    { title: 'kc.npc.stats', fields: [
      { key: 'ac', kind: 'number', label: 'kc.npc.ac', min: 0, max: 40 },
      { key: 'hp', kind: 'number', label: 'kc.npc.hp', min: 0 },
      { key: 'cr', kind: 'select', label: 'kc.cr.cr', options: [{ value: '', label: 'kc.none' }, ...CR_VALUES], default: '' },
      { key: 'combat', kind: 'textarea', label: 'kc.npc.combat', rows: 2, span: 4, placeholder: 'kc.npc.combat.ph' },
    ] },
    { title: 'kc.image', cols: 1, fields: [{ key: 'imageUrl', kind: 'image', label: 'kc.image.label' }] },
    ATTACHMENTS_SECTION,
  ];
}

function markdown(v, t) {
  const who = [v.race, v.occupation].map((s) => String(s ?? '').trim()).filter(Boolean).join(', ');
  return mdJoin(
    `# ${mdInline(v.name)}`,
    who ? `*${mdInline(who)}*` : '',
    mdImage(v.imageUrl, v.name),
    [mdField(t('kc.npc.alignment'), v.alignment), mdField(t('kc.npc.age'), v.age), mdField(t('kc.npc.gender'), v.gender),
      mdField(t('kc.npc.location'), v.location), mdField(t('kc.npc.faction'), v.faction)].filter(Boolean).join('  \n'),
    mdSection(t('kc.npc.appearance'), mdProse(v.appearance)),
    mdSection(t('kc.npc.personality'), mdProse(v.personality)),
    mdSection(t('kc.npc.voice'), mdProse(v.voice)),
    mdSection(t('kc.npc.bio'), mdProse(v.bio)),
    mdSection(t('kc.npc.motivation'), mdProse(v.motivation)),
    mdSection(t('kc.npc.relationships'), mdProse(v.relationships)),
    mdSection(t('kc.npc.secrets'), mdProse(v.secrets)),
    mdSection(t('kc.npc.plotHooks'), mdLines(v.plotHooks)),
    mdSection(t('kc.npc.stats'), [
      [mdField(t('kc.npc.ac'), v.ac), mdField(t('kc.npc.hp'), v.hp), mdField(t('kc.cr.cr'), v.cr)].filter(Boolean).join(' · '),
      mdProse(v.combat)].filter(Boolean).join('\n\n')),
  );
}

export const definition = {
  type: 'npc', title: 'kc.npc.title', subtitle: 'kc.npc.subtitle',
  schema, markdown, outsideData: ['attachments'], fromRecord: extraFilesToAttachments,
  extraFiles: (v) => attachmentsToExtraFiles(v.attachments),
};

export const mount = creatorModule(definition).mount;
export { markdown };
