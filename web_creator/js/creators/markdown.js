// Markdown of the creator pages: the pieces a creator's markdown(values, t) is put
// together from, and the preview's rendering.
//
// What stays true: text the user typed into a one-line field is escaped where it goes
// into emphasis, headings or tables (a name like "*Schatten*" does not turn the rest of
// the line bold); prose fields are the user's own Markdown, with raw HTML neutralised.
import { h } from '../ui.js';

// Escapes text that goes inside Markdown emphasis or a heading, so a name like
// "*Schatten*" does not turn the rest of the line bold or a "<" open a tag.
export function mdInline(text) {
  return String(text ?? '').replace(/\s*\n\s*/g, ' ').replace(/([\\*_`[\]#|])/g, '\\$1')
    .replace(/</g, '&lt;').replace(/>/g, '&gt;').trim();
}

// Prose is the user's own Markdown; only raw HTML is neutralised.
export function mdProse(text) {
  return String(text ?? '').replace(/</g, '&lt;').replace(/>/g, '&gt;').trim();
}

export function mdField(label, value) {
  const v = String(value ?? '').trim();
  return v ? `**${label}:** ${mdInline(v)}` : '';
}

export function mdSection(title, body, level = 2) {
  const b = String(body ?? '').trim();
  return b ? `${'#'.repeat(level)} ${title}\n\n${b}` : '';
}

export function mdEntries(entries) {
  return (entries || []).filter((e) => e && (e.name || e.desc))
    .map((e) => (e.name ? `***${mdInline(e.name)}.*** ${mdProse(e.desc)}` : mdProse(e.desc))).join('\n\n');
}

export function mdTable(headers, rows) {
  const cell = (c) => mdInline(c) || ' ';
  return [
    `| ${headers.map(cell).join(' | ')} |`,
    `| ${headers.map(() => ':---:').join(' | ')} |`,
    ...rows.map((r) => `| ${r.map(cell).join(' | ')} |`),
  ].join('\n');
}

export function mdImage(url, alt) {
  const u = String(url ?? '').trim();
  if (!u) return '';
  return `![${mdInline(alt || 'Bild')}](${u.replace(/[()\s]/g, (c) => encodeURIComponent(c))})`;
}

export function mdLines(text) {
  return String(text ?? '').split('\n').map((l) => l.trim()).filter(Boolean).map((l) => `- ${mdProse(l)}`).join('\n');
}

// Joins blocks with one empty line between them, dropping empty ones.
export function mdJoin(...blocks) {
  return blocks.flat().filter((b) => b && String(b).trim()).join('\n\n') + '\n';
}

let mdLib = null;
async function loadMarkdownLib() {
  if (mdLib) return mdLib;
  try {
    const [{ marked }, purify] = await Promise.all([
      import('../../vendor/marked.esm.js'), import('../../vendor/purify.es.mjs')]);
    const DOMPurify = purify.default || purify;
    mdLib = { render: (md) => DOMPurify.sanitize(marked.parse(md)) };
  } catch {
    mdLib = { render: null };
  }
  return mdLib;
}

// Renders Markdown into `target` (sanitised); without the vendored libraries the text is
// shown as it is.
export async function renderMarkdown(target, md) {
  const lib = await loadMarkdownLib();
  if (lib.render) target.innerHTML = lib.render(md);
  else { target.textContent = ''; target.append(h('pre', { class: 'kc-md-raw', text: md })); }
}
