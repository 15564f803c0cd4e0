// Opening a library entry: into its creator on the front page, into a tab in the
// viewer. Both read the entry through the bridge; neither throws at the caller.
import { isEntityType, typeOfFolder } from '../entity_types.js';
import { baseName, errorText, folderOf, t } from './common.js';

// The stored record behind a card's .md file, or null. A DM document leads to the
// character it belongs to.
export async function readRecord(api, mdPath) {
  const path = String(mdPath).replace(/_DM\.md$/, '.md');
  try {
    const r = await api.read_json_data(path);
    return r && r.success && r.data && typeof r.data === 'object' ? r.data : null;
  } catch {
    return null;
  }
}

export function creatorFor(record, folder) {
  if (record && isEntityType(record.type)) return record.type;
  return typeOfFolder(folder);
}

// Front page: the entry into its creator module.
export async function openInCreator(ctx, card) {
  const folder = card.type || folderOf(card.path);
  const record = await readRecord(ctx.api, card.path);
  const type = creatorFor(record, folder);
  if (!type) {
    ctx.toast?.(t('load.no_creator', { name: card.name }), 'warn');
    return false;
  }
  if (!record) {
    ctx.toast?.(t('load.unreadable', { name: card.name }), 'error');
    return false;
  }
  const ok = await ctx.openCreator(type, record);
  return ok !== false;
}

// Viewer: the entry's Markdown in a tab, with its record where it has one (a
// creature's record is shown as a statblock).
export async function openInViewer(ctx, card) {
  let markdown = null;
  try {
    const files = await ctx.api.read_files_from_paths([card.path]);
    if (Array.isArray(files) && files[0] && typeof files[0].content === 'string') markdown = files[0].content;
  } catch (err) {
    ctx.toast?.(t('common.error', { error: errorText(err) }), 'error');
  }
  const record = /_DM\.md$/.test(card.path) ? null : await readRecord(ctx.api, card.path);
  const title = String(card.name || baseName(card.path).replace(/\.md$/i, ''));
  return ctx.openTab({ title, path: card.path, markdown: markdown ?? '', record,
                       unreadable: markdown === null && !record, category: card.type });
}
