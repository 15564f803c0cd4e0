// A creator page: the form beside a live preview, and new, open (from the library or
// a file), save, dirty tracking, Ctrl+S. Each creator module describes its type and
// hands the description to creatorModule(def), which gives the frame its contract
// (mount(container, ctx) → {load(record), isDirty(), unmount()}).
//
// What stays true for every creator:
// - The record sent to save_entity has its members in this order: type, data,
//   markdown, then dmMarkdown and extraFiles where the page has them. `data` starts
//   with `name` and holds every field of the form in the form's order, followed by the
//   members a loaded record carried that the form does not know (they are handed back
//   unchanged, so other pages may keep their own members in an entry).
// - `markdown` is rendered from the same values that went into `data`.
// - A page is dirty when its values differ from those last loaded or saved.
// - A page saves into its type's library folder (js/entity_types.js).
import { folderOfType, isEntityType } from '../entity_types.js';
import { confirmDialog } from '../ui.js';
import { dialog, el, ensureStyles, toast, translator } from './common.js';
import { buildForm } from './form.js';
import { renderMarkdown } from './markdown.js';
import { withoutLeadingDots } from './names.js';

// The file base name a record's name is saved under: no control characters, none of
// the characters file systems refuse, runs of white space as one space.
export function sanitizeFilename(text) {
  return String(text ?? '')
    .replace(/[\u0000-\u001f\u007f]/g, '')
    .replace(/[<>:"/\\|?*]/g, '')
    .replace(/[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/g, ' ')
    .trim();
}

function basename(path) {
  return String(path ?? '').split(/[\\/]/).pop();
}

function confirmDiscard(t) {
  return confirmDialog({ title: t('kc.dirty.title'), message: t('kc.dirty.message'), yes: t('kc.dirty.discard'),
    no: t('kc.dirty.keep'), danger: true, className: 'modal-dirty', yesId: 'dirty-discard', noId: 'dirty-keep' });
}

// Builds one creator page. `def`:
//   type (an entity type), title (text key), schema(t) → sections,
//   markdown(values, t) → text, dmMarkdown?(values, t) → text, extraFiles?(values) → list,
//   derive?(values) → values (computed members, e.g. XP from the challenge rating),
//   preview?(target, values, t, page) (default: the rendered Markdown),
//   playData?: true (characters: data.playData is kept and sent back),
//   playKeys/playState(values)/fromPlayData(playData): form fields kept in data.playData,
//   outsideData: form fields kept at the record's top level (attachments → extraFiles),
//   fromRecord?(record) → values for them,
//   onValues?(values, page) (computed outputs in the form), afterSave?(page, result),
//   fromData?(data) → values, derived: members of derive() not to keep as extras,
//   extend?(page) (extra buttons), previewClass.
export function createCreatorPage(container, ctx, def) {
  ensureStyles();
  const t = translator(ctx);
  const folder = folderOfType(def.type);
  if (!folder) throw new Error(`unknown entity type "${def.type}"`);
  let form;
  let baseline = '';
  let extras = {};               // loaded data members the form does not know
  let playData = {};
  let loadedName = null;         // file base name the open entry was loaded from or saved as
  let dirtyNote;
  let previewEl;
  let frame = 0;
  let mounted = true;

  const root = el('section', { class: `kc-page kc-${def.type}`, dataset: { creator: def.type } });
  container.append(root);

  const values = () => {
    const v = form.get();
    return def.derive ? def.derive(v) : v;
  };
  const snapshot = () => JSON.stringify(form.get());
  const isDirty = () => !!form && snapshot() !== baseline;

  const schedulePreview = () => {
    if (frame) return;
    const run = () => { frame = 0; if (mounted) renderPreview(); updateDirty(); };
    frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : setTimeout(run, 16);
  };

  const renderPreview = () => {
    const v = values();
    if (def.onValues) def.onValues(v, page);
    if (def.preview) def.preview(previewEl, v, t, page);
    else renderMarkdown(previewEl, def.markdown(v, t));
  };

  const updateDirty = () => {
    const d = isDirty();
    root.classList.toggle('kc-dirty', d);
    if (dirtyNote) dirtyNote.textContent = d ? t('kc.unsaved') : '';
  };

  const build = () => {
    const kept = form ? form.get() : null;
    root.textContent = '';
    form = buildForm(def.schema(t), t, { onChange: schedulePreview, ctx });
    dirtyNote = el('span', { class: 'kc-status', 'aria-live': 'polite' });
    const actions = el('div', { class: 'kc-actions' },
      el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'new' }, onclick: () => page.newEntry() }, t('kc.new')),
      el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'open' }, onclick: () => page.openFromLibrary() }, t('kc.open')),
      el('button', { type: 'button', class: 'kc-btn', dataset: { action: 'file' }, onclick: () => page.openFile() }, t('kc.open_file')),
      el('button', { type: 'button', class: 'kc-btn kc-primary', dataset: { action: 'save' }, title: t('kc.save.tip'), onclick: () => page.save() }, t('kc.save')));
    const head = el('header', { class: 'kc-head' },
      el('div', { class: 'kc-titles' }, el('h2', { text: t(def.title) }), def.subtitle ? el('p', { class: 'kc-sub', text: t(def.subtitle) }) : null, dirtyNote),
      actions);
    previewEl = el('div', { class: `kc-preview-body ${def.previewClass || 'kc-md'}` });
    const formEl = el('form', { class: 'kc-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); page.save(); } }, form.el);
    const body = el('div', { class: 'kc-body' }, formEl,
      el('aside', { class: 'kc-preview', 'aria-label': t('kc.preview') }, el('h3', { class: 'kc-preview-title', text: t('kc.preview') }), previewEl));
    root.append(head, body);
    page.head = head;
    page.actions = actions;
    page.formEl = formEl;
    page.form = form;
    if (def.extend) def.extend(page);
    if (kept) form.set(kept);
    renderPreview();
    updateDirty();
  };

  const onKey = (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 's' && root.isConnected) {
      e.preventDefault();
      page.save();
    }
  };
  const onBeforeUnload = (e) => {
    if (!isDirty()) return undefined;
    e.preventDefault();
    e.returnValue = '';
    return '';
  };
  const onLang = () => build();

  const page = {
    t, ctx, def, root,
    get form() { return form; },
    set form(f) { form = f; },
    values,
    isDirty,
    refresh: schedulePreview,

    record() {
      const v = values();
      const data = { name: String(v.name ?? '').trim() };
      const skip = new Set([...(def.playKeys || []), ...(def.outsideData || [])]);
      for (const [k, val] of Object.entries(v)) if (k !== 'name' && !skip.has(k)) data[k] = val;
      for (const [k, val] of Object.entries(extras)) if (!(k in data) && k !== 'playData') data[k] = val;
      if (def.playData) data.playData = { ...playData, ...(def.playState ? def.playState(v) : {}) };
      const rec = { type: def.type, data, markdown: def.markdown(v, t) };
      if (def.dmMarkdown) rec.dmMarkdown = def.dmMarkdown(v, t);
      if (def.extraFiles) rec.extraFiles = def.extraFiles(v);
      return rec;
    },

    async save() {
      const typed = form.get().name;
      if (withoutLeadingDots(typed) !== typed) form.set({ name: withoutLeadingDots(typed) });
      const rec = page.record();
      if (!rec.data.name) {
        toast(ctx, t('kc.save.noname'), 'error');
        form.focus('name');
        return null;
      }
      const base = sanitizeFilename(rec.data.name);
      if (!base) {
        toast(ctx, t('kc.save.badname'), 'error');
        form.focus('name');
        return null;
      }
      if (base !== loadedName && !(await page.confirmOverwrite(base))) return null;
      let res;
      try {
        res = await ctx.api.save_entity(rec);
      } catch (err) {
        toast(ctx, t('kc.save.error', { error: err && err.message ? err.message : String(err) }), 'error');
        return null;
      }
      if (!res || res.success !== true) {
        toast(ctx, t('kc.save.failed'), 'error');
        return null;
      }
      loadedName = base;
      if (def.afterSave) await def.afterSave(page, res);
      baseline = snapshot();
      updateDirty();
      const file = basename(res.path);
      const extra = (res.extraFilesSaved || []).length;
      toast(ctx, extra ? t('kc.save.ok_extra', { file, n: extra }) : t('kc.save.ok', { file }), 'success');
      ctx.bus?.dispatchEvent(new CustomEvent('entity-saved', { detail: { type: def.type, record: rec, result: res } }));
      return res;
    },

    // An entry of the same file name in the folder is replaced by a save; ask first when
    // the page is not editing that very entry.
    async confirmOverwrite(base) {
      let list = [];
      try { list = await ctx.api.get_library_category_details(folder); } catch { return true; }
      const clash = (list || []).some((p) => p && typeof p.path === 'string' && basename(p.path).replace(/\.md$/, '') === base);
      if (!clash) return true;
      return confirmDialog({ title: t('kc.overwrite.title'), message: t('kc.overwrite.message', { name: base }),
        yes: t('kc.overwrite.ok'), no: t('kc.cancel'), danger: true, className: 'kc-overwrite', yesId: 'kc-overwrite-yes', noId: 'kc-overwrite-no' });
    },

    load(record) {
      const rec = record && typeof record === 'object' ? record : {};
      const data = rec.data && typeof rec.data === 'object' && !Array.isArray(rec.data) ? rec.data : rec;
      form.reset();
      const v = def.fromData ? def.fromData(data) : data;
      form.set(v);
      extras = {};
      for (const [k, val] of Object.entries(data)) if (!form.keys.includes(k)) extras[k] = val;
      if (def.derived) for (const k of def.derived) delete extras[k];
      playData = data.playData && typeof data.playData === 'object' && !Array.isArray(data.playData) ? { ...data.playData } : {};
      if (def.playData && def.fromPlayData) form.set(def.fromPlayData(playData));
      if (def.fromRecord) form.set(def.fromRecord(rec));
      loadedName = sanitizeFilename(data.name) || null;
      baseline = snapshot();
      renderPreview();
      updateDirty();
    },

    async newEntry() {
      if (isDirty() && !(await confirmDiscard(t))) return;
      extras = {};
      playData = {};
      loadedName = null;
      form.reset();
      baseline = snapshot();
      renderPreview();
      updateDirty();
      form.focus('name');
    },

    async openFromLibrary() {
      let list;
      try { list = await ctx.api.get_library_category_details(folder); } catch (err) {
        toast(ctx, t('kc.open.error', { error: err?.message || String(err) }), 'error');
        return;
      }
      list = (list || []).filter((p) => p && typeof p.path === 'string' && !/_DM\.md$/.test(p.path));
      const path = await pickEntry(t, list, t(def.title));
      if (!path) return;
      if (isDirty() && !(await confirmDiscard(t))) return;
      const r = await ctx.api.read_json_data(path).catch(() => null);
      if (!r || !r.success) { toast(ctx, r?.error || t('kc.open.failed'), 'error'); return; }
      page.load(r.data);
      toast(ctx, t('kc.open.ok', { file: basename(r.path) }), 'success');
    },

    async openFile() {
      if (isDirty() && !(await confirmDiscard(t))) return;
      let rec;
      try { rec = await ctx.api.load_entity(); } catch (err) {
        toast(ctx, t('kc.open.error', { error: err?.message || String(err) }), 'error');
        return;
      }
      if (rec === null || rec === undefined) return;        // dialog cancelled
      if (typeof rec !== 'object' || Array.isArray(rec)) { toast(ctx, t('kc.open.failed'), 'error'); return; }
      if (rec.type && rec.type !== def.type && typeof ctx.openCreator === 'function' && isEntityType(rec.type)) {
        baseline = snapshot();          // the user already agreed to leave this page
        ctx.openCreator(rec.type, rec);
        return;
      }
      page.load(rec);
      toast(ctx, t('kc.open.loaded'), 'success');
    },

    unmount() {
      mounted = false;
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('beforeunload', onBeforeUnload);
      ctx.bus?.removeEventListener('lang-changed', onLang);
      root.remove();
    },
  };

  build();
  baseline = snapshot();
  updateDirty();
  document.addEventListener('keydown', onKey);
  window.addEventListener('beforeunload', onBeforeUnload);
  ctx.bus?.addEventListener('lang-changed', onLang);
  return page;
}

// Attachments ⇄ extraFiles. A name without a Markdown or text ending gets ".md", so the
// library, which cuts the ending off, keeps every dot the user typed ("Brief v1.2").
export function attachmentsToExtraFiles(list) {
  return (list || []).filter((a) => a && String(a.name ?? '').trim() && String(a.content ?? '').trim())
    .map((a) => {
      const name = String(a.name).trim();
      return { name: /\.(md|markdown|txt)$/i.test(name) ? name : `${name}.md`, content: String(a.content) };
    });
}

export function extraFilesToAttachments(rec) {
  const list = Array.isArray(rec?.extraFiles) ? rec.extraFiles : [];
  // the ".md" added on saving is not shown; saving adds it again
  return { attachments: list.filter((x) => x && typeof x === 'object')
    .map((x) => ({ name: String(x.name ?? '').replace(/\.md$/i, ''), content: String(x.content ?? '') })) };
}

export const ATTACHMENTS_SECTION = { title: 'kc.attach.title', hint: 'kc.attach.hint', cols: 1,
  fields: [{ key: 'attachments', kind: 'attachments', label: 'kc.attach.label', addLabel: 'kc.attach.add' }] };

// The module interface the frame expects.
export function creatorModule(def) {
  return {
    mount(container, ctx) {
      const page = createCreatorPage(container, ctx, def);
      return { load: (r) => page.load(r), isDirty: () => page.isDirty(), unmount: () => page.unmount(), save: () => page.save(), page };
    },
  };
}

function pickEntry(t, list, title) {
  const filter = el('input', { type: 'search', class: 'kc-filter', placeholder: t('kc.open.filter'), 'aria-label': t('kc.open.filter') });
  const ul = el('ul', { class: 'kc-picklist' });
  return dialog({
    title: t('kc.open.title', { what: title }),
    buttons: [{ label: t('kc.cancel'), value: null }],
    focus: () => filter,
    body: (close) => {
      const render = () => {
        ul.textContent = '';
        const q = filter.value.trim().toLowerCase();
        const shown = list.filter((p) => String(p.name).toLowerCase().includes(q));
        if (!shown.length) ul.append(el('li', { class: 'kc-empty', text: t('kc.open.empty') }));
        for (const p of shown) {
          ul.append(el('li', {}, el('button', { type: 'button', class: 'kc-pick', dataset: { path: p.path }, onclick: () => close(p.path) }, String(p.name))));
        }
      };
      filter.addEventListener('input', render);
      filter.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') { e.preventDefault(); ul.querySelector('.kc-pick')?.click(); }
      });
      render();
      return el('div', { class: 'kc-open' }, filter, ul);
    },
  });
}
