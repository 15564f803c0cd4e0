// Story: campaigns, worlds, adventures, antagonists and floors (dungeon levels), with
// handouts (extraFiles, saved into the library's documents).
//
// data members (in this order): name, kind, campaign, world, levelRange, theme, plot,
// history, hooks, antagonist, antagonistDetails, floors, locations, notes, imageUrl.
// floors and locations are [{name, desc}]. The lore index reads plot, history,
// antagonist and theme.
import { mdField, mdInline, mdProse, mdImage, mdJoin, mdSection, mdLines, mdEntries } from './markdown.js';
import { creatorModule, attachmentsToExtraFiles, extraFilesToAttachments, ATTACHMENTS_SECTION } from './page.js';

const KINDS = ['campaign', 'world', 'adventure', 'oneshot', 'dungeon', 'sidequest'];

function schema() {
  return [
    { title: 'kc.st.basics', fields: [
      { key: 'name', label: 'kc.st.name', span: 2, placeholder: 'kc.st.name.ph' },
      { key: 'kind', kind: 'select', label: 'kc.st.kind', options: KINDS.map((k) => ({ value: k, label: `kc.st.kind.${k}` })) },
      { key: 'levelRange', label: 'kc.st.levelRange', placeholder: 'kc.st.levelRange.ph' },
      { key: 'campaign', label: 'kc.st.campaign', span: 2 },
      { key: 'world', label: 'kc.st.world', span: 2 },
      { key: 'theme', label: 'kc.st.theme', span: 4, placeholder: 'kc.st.theme.ph' },
    ] },
    { title: 'kc.st.plotSection', cols: 1, fields: [
      { key: 'plot', kind: 'textarea', label: 'kc.st.plot', rows: 6 },
      { key: 'history', kind: 'textarea', label: 'kc.st.history', rows: 4 },
      { key: 'hooks', kind: 'textarea', label: 'kc.st.hooks', rows: 3, hint: 'kc.lines.hint' },
    ] },
    { title: 'kc.st.antagonistSection', cols: 1, fields: [
      { key: 'antagonist', label: 'kc.st.antagonist' },
      { key: 'antagonistDetails', kind: 'textarea', label: 'kc.st.antagonistDetails', rows: 3, placeholder: 'kc.st.antagonistDetails.ph' },
    ] },
    { title: 'kc.st.floorsSection', hint: 'kc.st.floors.hint', cols: 1, fields: [
      { key: 'floors', kind: 'entries', label: 'kc.st.floors', addLabel: 'kc.st.add_floor', namePlaceholder: 'kc.st.floor.name', descPlaceholder: 'kc.st.floor.desc' },
    ] },
    { title: 'kc.st.placesSection', cols: 1, fields: [
      { key: 'locations', kind: 'entries', label: 'kc.st.locations', addLabel: 'kc.st.add_location' },
      { key: 'notes', kind: 'textarea', label: 'kc.st.notes', rows: 3 },
    ] },
    { title: 'kc.image', cols: 1, fields: [{ key: 'imageUrl', kind: 'image', label: 'kc.image.label' }] },
    ATTACHMENTS_SECTION,
  ];
}

function markdown(v, t) {
  const floors = (v.floors || []).filter((f) => f.name || f.desc)
    .map((f, i) => `### ${mdInline(f.name || t('kc.st.floor.n', { n: i + 1 }))}\n\n${mdProse(f.desc)}`.trim()).join('\n\n');
  return mdJoin(
    `# ${mdInline(v.name)}`,
    v.kind ? `*${mdInline(t(`kc.st.kind.${v.kind}`))}*` : '',
    mdImage(v.imageUrl, v.name),
    [mdField(t('kc.st.campaign'), v.campaign), mdField(t('kc.st.world'), v.world), mdField(t('kc.st.levelRange'), v.levelRange),
      mdField(t('kc.st.theme'), v.theme)].filter(Boolean).join('  \n'),
    mdSection(t('kc.st.plot'), mdProse(v.plot)),
    mdSection(t('kc.st.history'), mdProse(v.history)),
    mdSection(t('kc.st.hooks'), mdLines(v.hooks)),
    mdSection(t('kc.st.antagonistSection'), [v.antagonist ? `**${mdInline(v.antagonist)}**` : '', mdProse(v.antagonistDetails)].filter(Boolean).join('\n\n')),
    mdSection(t('kc.st.floors'), floors),
    mdSection(t('kc.st.locations'), mdEntries(v.locations)),
    mdSection(t('kc.st.notes'), mdProse(v.notes)),
  );
}

export const definition = {
  type: 'story', title: 'kc.st.title', subtitle: 'kc.st.subtitle',
  schema, markdown, outsideData: ['attachments'], fromRecord: extraFilesToAttachments,
  extraFiles: (v) => attachmentsToExtraFiles(v.attachments),
};

export const mount = creatorModule(definition).mount;
export { markdown };
