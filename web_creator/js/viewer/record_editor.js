// "Bearbeiten" of a library entry that has a record: the entry's own creator form in
// the tab, so the Markdown is always written from the record and the two never part
// (the statblock, the tracker and the text show the same hit points).
//
// The creator runs with a bridge of its own: its save_entity becomes
// save_updated_entity of the entry's files (the viewer's bridge has no save_entity,
// and the entry keeps its file even when its name changes); a character's DM document
// and the extra documents (attachments) are written beside it, as a save in the main
// window would. The creator's "Neu", "Öffnen" and "Datei" belong to the main window
// and are hidden here.
//
// editableType(tab) → creator type or null; mountRecordEditor(container, ctx, tab,
// {onSaved(record)}) → Promise of {isDirty(), load(record), unmount()}.
import { sanitizeFilename } from '../creators/page.js';
import { creatorFor } from '../library/open_entry.js';
import { dirName } from '../library/common.js';

const EDITABLE = ['creature', 'character', 'npc', 'story', 'item', 'spell', 'log'];

// The Markdown path of the entry a tab shows (a DM document belongs to its character).
export function entryPath(path) {
  return String(path ?? '').replace(/_DM\.md$/, '.md');
}

export function editableType(tab) {
  if (!tab?.path || !tab.record || typeof tab.record !== 'object') return null;
  const type = creatorFor(tab.record, tab.category);
  return EDITABLE.includes(type) ? type : null;
}

// Base name of an extra document as the library stores it: the name without its
// extension, through the file-name rules.
function extraBase(name) {
  const s = String(name ?? '');
  const seg = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  const dot = s.lastIndexOf('.');
  const stem = dot > seg + 1 && s[dot - 1] !== '.' ? s.slice(0, dot) : s;
  return sanitizeFilename(stem);
}

function sameJson(a, b) {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

// Writes what save_entity would have written for `rec`, into the entry's own files.
// Answers a save result, or null when the entry's files could not be written.
export async function saveRecordInPlace(api, mdPath, rec, before = null) {
  const ok = await api.save_updated_entity(mdPath, rec);
  if (ok !== true) return null;
  if (rec.type === 'character' && typeof rec.dmMarkdown === 'string' && rec.dmMarkdown.trim()) {
    await api.save_updated_entity(mdPath.replace(/\.md$/, '_DM.md'), { markdown: rec.dmMarkdown });
  }
  const extraFilesSaved = [];
  const extras = Array.isArray(rec.extraFiles) ? rec.extraFiles : [];
  if (extras.length && !sameJson(extras, before?.extraFiles)) {
    const documents = `${dirName(dirName(mdPath))}/documents`;
    for (const x of extras) {
      if (!x || !String(x.name ?? '').trim() || !String(x.content ?? '').trim()) continue;
      const base = extraBase(x.name);
      if (!base) continue;
      const path = `${documents}/${base}.md`;
      const meta = { type: 'document', data: { name: base.replace(/_/g, ' '), type: 'Dokument' }, markdown: String(x.content) };
      if ((await api.save_updated_entity(path, meta)) === true) extraFilesSaved.push({ name: base, path });
    }
  }
  return { name: rec.data?.name ?? '', type: rec.type, path: mdPath, extraFilesSaved, success: true };
}

export async function mountRecordEditor(container, ctx, tab, { onSaved } = {}) {
  const type = editableType(tab);
  if (!type) throw new Error('no editor for this entry');
  const mdPath = entryPath(tab.path);
  const original = tab.record;
  const bus = new EventTarget();
  const forwardLang = (e) => bus.dispatchEvent(new CustomEvent('lang-changed', { detail: e.detail }));
  ctx.bus?.addEventListener('lang-changed', forwardLang);
  bus.addEventListener('entity-saved', (e) => {
    onSaved?.(e.detail?.record);
    ctx.bus?.dispatchEvent(new CustomEvent('entity-saved', { detail: e.detail }));
  });

  const own = {
    save_entity: (rec) => saveRecordInPlace(ctx.api, mdPath, rec, original),
    // The entry stays in its file: there is nothing a save could overwrite.
    get_library_category_details: async () => [],
  };
  const api = new Proxy(Object.create(null), {
    get(_, op) {
      if (typeof op !== 'string' || op === 'then' || op === 'toJSON') return undefined;
      return own[op] || ctx.api[op];
    },
  });
  const editorCtx = {
    api, t: ctx.t, toast: ctx.toast, openModal: ctx.openModal, confirmDialog: ctx.confirmDialog, bus,
    windowId: ctx.windowId,
    get lang() { return ctx.lang; },
  };
  const mod = await import(`../creators/${type}.js`);
  const instance = await mod.mount(container, editorCtx);
  instance.load(original);
  return {
    type,
    isDirty: () => Boolean(instance.isDirty?.()),
    load: (record) => instance.load(record),
    save: () => instance.save?.(),
    unmount() {
      ctx.bus?.removeEventListener('lang-changed', forwardLang);
      instance.unmount?.();
    },
  };
}

// The record a creator would save for `record` with some form fields changed, made
// by the creator itself in a form that is never shown; null when it has none.
export async function recordWithFields(ctx, type, record, fields) {
  if (!EDITABLE.includes(type)) return null;
  const mod = await import(`../creators/${type}.js`);
  const box = document.createElement('div');
  const quietCtx = { api: ctx.api, t: ctx.t, toast: () => {}, bus: null, get lang() { return ctx.lang; } };
  const instance = await mod.mount(box, quietCtx);
  try {
    instance.load(record);
    instance.page.form.set(fields);
    return instance.page.record();
  } finally {
    instance.unmount?.();
  }
}
