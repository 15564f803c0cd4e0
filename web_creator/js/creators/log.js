// Log: session notes and chronicles, stored in the library's `others` folder (type "log"),
// with chronicle documents as attachments (extraFiles, saved into documents).
//
// data members (in this order): name, date, sessionNumber, campaign, location,
// participants, description, events, npcs, loot, xp, openThreads, nextSession, notes.
// events is [{name, desc}]; description (the summary) is what the lore index reads.
import { mdField, mdInline, mdProse, mdJoin, mdSection, mdLines, mdEntries } from './markdown.js';
import { creatorModule, attachmentsToExtraFiles, extraFilesToAttachments, ATTACHMENTS_SECTION } from './page.js';
import { formatDate } from '../lib/table_texts.js';

function today() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

function schema() {
  return [
    { title: 'kc.lg.basics', fields: [
      { key: 'name', label: 'kc.lg.name', span: 2, placeholder: 'kc.lg.name.ph' },
      { key: 'date', label: 'kc.lg.date', inputType: 'date', default: today() },
      { key: 'sessionNumber', kind: 'number', label: 'kc.lg.sessionNumber', min: 0 },
      { key: 'campaign', label: 'kc.lg.campaign', span: 2 },
      { key: 'location', label: 'kc.lg.location', span: 2 },
      { key: 'participants', kind: 'textarea', label: 'kc.lg.participants', rows: 2, span: 4, hint: 'kc.lg.participants.hint' },
    ] },
    { title: 'kc.lg.session', cols: 1, fields: [
      { key: 'description', kind: 'textarea', label: 'kc.lg.summary', rows: 6 },
      { key: 'events', kind: 'entries', label: 'kc.lg.events', addLabel: 'kc.lg.add_event', namePlaceholder: 'kc.lg.event.name', descPlaceholder: 'kc.lg.event.desc' },
    ] },
    { title: 'kc.lg.results', cols: 2, fields: [
      { key: 'npcs', kind: 'textarea', label: 'kc.lg.npcs', rows: 3, hint: 'kc.lines.hint' },
      { key: 'loot', kind: 'textarea', label: 'kc.lg.loot', rows: 3, hint: 'kc.lines.hint' },
      { key: 'xp', kind: 'number', label: 'kc.lg.xp', min: 0 },
      { key: 'openThreads', kind: 'textarea', label: 'kc.lg.openThreads', rows: 3, span: 2, hint: 'kc.lines.hint' },
      { key: 'nextSession', kind: 'textarea', label: 'kc.lg.nextSession', rows: 2, span: 2 },
      { key: 'notes', kind: 'textarea', label: 'kc.lg.notes', rows: 3, span: 2 },
    ] },
    ATTACHMENTS_SECTION,
  ];
}

function participantsList(text) {
  return String(text ?? '').split(/[\n,]/).map((s) => s.trim()).filter(Boolean);
}

function markdown(v, t) {
  // The date is kept as the date field gives it (ISO) and shown in the language's form.
  const date = String(v.date ?? '').trim() ? formatDate(v.date, t('kc.lang') === 'en' ? 'en' : 'de') : '';
  const head = [v.sessionNumber !== '' && v.sessionNumber !== undefined ? t('kc.lg.session.n', { n: v.sessionNumber }) : '', date]
    .map((s) => String(s ?? '').trim()).filter(Boolean).join(' · ');
  return mdJoin(
    `# ${mdInline(v.name)}`,
    head ? `*${mdInline(head)}*` : '',
    [mdField(t('kc.lg.campaign'), v.campaign), mdField(t('kc.lg.location'), v.location),
      mdField(t('kc.lg.participants'), participantsList(v.participants).join(', ')),
      mdField(t('kc.lg.xp'), v.xp)].filter(Boolean).join('  \n'),
    mdSection(t('kc.lg.summary'), mdProse(v.description)),
    mdSection(t('kc.lg.events'), mdEntries(v.events)),
    mdSection(t('kc.lg.npcs'), mdLines(v.npcs)),
    mdSection(t('kc.lg.loot'), mdLines(v.loot)),
    mdSection(t('kc.lg.openThreads'), mdLines(v.openThreads)),
    mdSection(t('kc.lg.nextSession'), mdProse(v.nextSession)),
    mdSection(t('kc.lg.notes'), mdProse(v.notes)),
  );
}

export const definition = {
  type: 'log', title: 'kc.lg.title', subtitle: 'kc.lg.subtitle',
  schema, markdown, outsideData: ['attachments'], fromRecord: extraFilesToAttachments,
  extraFiles: (v) => attachmentsToExtraFiles(v.attachments),
};

export const mount = creatorModule(definition).mount;
export { markdown };
