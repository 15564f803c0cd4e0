// The declarative form of the creator pages.
//
// A schema is a list of sections {title, hint, cols, class, fields: [field]}. Field
// kinds:
//   text, textarea, number, select (options, custom: free text with suggestions),
//   checkbox, image, entries ([{name, desc}]), attachments ([{name, content}]),
//   abilities (the six flat members str..cha), profs ({key: 0|1|2} over `items`),
//   chips (list of texts chosen from `options`).
// Every field has a `key` (the data member) and a `label` (a text key). `span` is the
// number of grid columns (1..4) it takes.
//
// buildForm(schema, t, {onChange, ctx}) → {el, keys, get(), set(values), reset(),
// focus(key), field(key)}: get() answers the members in the schema's order.
import { ABILITIES, abilityMod, signed } from '../lib/abilities.js';
import { el, toast } from './common.js';

let uid = 0;
function nextId(prefix = 'kc') { uid += 1; return `${prefix}-${uid}`; }

// Images stored as paths are shown through read_local_image; URLs and data URLs as they are.
export async function resolveImage(ctx, url) {
  const u = String(url ?? '').trim();
  if (!u) return '';
  if (/^(data:|https?:|blob:)/i.test(u)) return u;
  try {
    const r = await ctx.api.read_local_image(u);
    return r && r.success ? r.image : '';
  } catch { return ''; }
}

const IMAGE_MAX_EDGE = 1024;       // larger pictures are scaled down before they go into the record

export function buildForm(schema, t, { onChange = () => {}, ctx = null } = {}) {
  const fields = [];
  const root = el('div', { class: 'kc-form-sections' });
  const changed = () => onChange();
  for (const section of schema) {
    const fs = el('fieldset', { class: `kc-section ${section.class || ''}` });
    if (section.title) fs.append(el('legend', { text: t(section.title) }));
    if (section.hint) fs.append(el('p', { class: 'kc-hint', text: t(section.hint) }));
    const grid = el('div', { class: `kc-grid kc-cols-${section.cols || 4}` });
    for (const def of section.fields) {
      const f = makeField(def, t, changed, ctx);
      fields.push(f);
      grid.append(f.el);
    }
    fs.append(grid);
    root.append(fs);
  }
  const byKey = new Map(fields.flatMap((f) => f.keys.map((k) => [k, f])));
  return {
    el: root,
    keys: fields.flatMap((f) => f.keys),
    get() {
      const out = {};
      for (const f of fields) Object.assign(out, f.get());
      return out;
    },
    // Sets the members present in `values`; others keep their value.
    set(values) {
      for (const f of fields) f.set(values || {});
      changed();
    },
    reset() { for (const f of fields) f.reset(); changed(); },
    focus(key) { byKey.get(key)?.focus(); },
    field(key) { return byKey.get(key); },
  };
}

function labelled(def, t, control, id) {
  const wrap = el('div', { class: `kc-field kc-span-${def.span || 1} kc-kind-${def.kind || 'text'}`, dataset: { key: def.key || def.kind } });
  wrap.append(el('label', { for: id, text: t(def.label), title: t(def.label) }));
  wrap.append(control);
  if (def.hint) wrap.append(el('small', { class: 'kc-hint', text: t(def.hint) }));
  return wrap;
}

function optionList(def, t) {
  return (def.options || []).map((o) => (typeof o === 'object' ? { value: o.value, label: o.label ? t(o.label) : String(o.value) } : { value: o, label: String(o) }));
}

function makeField(def, t, changed, ctx) {
  const kind = def.kind || 'text';
  const makers = { text: textField, textarea: textField, number: numberField, select: selectField, checkbox: checkField,
    image: imageField, entries: entriesField, attachments: attachmentsField, abilities: abilitiesField, profs: profsField, chips: chipsField };
  return (makers[kind] || textField)(def, t, changed, ctx);
}

function simple(def, control, read, write, dflt) {
  return {
    keys: [def.key],
    get: () => ({ [def.key]: read() }),
    set: (v) => { if (Object.prototype.hasOwnProperty.call(v, def.key)) write(v[def.key]); },
    reset: () => write(dflt),
    focus: () => control.focus(),
  };
}

function textField(def, t, changed) {
  const id = nextId();
  const area = def.kind === 'textarea';
  const control = area
    ? el('textarea', { id, name: def.key, rows: def.rows || 4, placeholder: def.placeholder ? t(def.placeholder) : null, oninput: changed })
    : el('input', { id, name: def.key, type: def.inputType || 'text', placeholder: def.placeholder ? t(def.placeholder) : null, oninput: changed, autocomplete: 'off' });
  const dflt = def.default ?? '';
  control.value = dflt;
  const f = simple(def, control, () => control.value, (v) => { control.value = v === null || v === undefined ? '' : String(v); }, dflt);
  f.el = labelled(def, t, control, id);
  return f;
}

function numberField(def, t, changed) {
  const id = nextId();
  const control = el('input', { id, name: def.key, type: 'number', min: def.min, max: def.max, step: def.step || 1, oninput: changed });
  const dflt = def.default ?? '';
  control.value = dflt;
  const read = () => (control.value === '' ? '' : Number(control.value));
  const f = simple(def, control, read, (v) => { control.value = v === null || v === undefined || v === '' || Number.isNaN(Number(v)) ? '' : String(Number(v)); }, dflt);
  f.el = labelled(def, t, control, id);
  return f;
}

function selectField(def, t, changed) {
  const id = nextId();
  const opts = optionList(def, t);
  let control;
  if (def.custom) {
    const listId = nextId('kc-list');
    control = el('input', { id, name: def.key, type: 'text', list: listId, oninput: changed, autocomplete: 'off' });
    const dl = el('datalist', { id: listId }, opts.map((o) => el('option', { value: o.value }, o.label !== String(o.value) ? o.label : null)));
    const dflt = def.default ?? '';
    control.value = dflt;
    const f = simple(def, control, () => control.value, (v) => { control.value = v ?? ''; }, dflt);
    f.el = labelled(def, t, el('span', { class: 'kc-combo' }, control, dl), id);
    return f;
  }
  control = el('select', { id, name: def.key, onchange: changed }, opts.map((o) => el('option', { value: o.value }, o.label)));
  const dflt = def.default ?? (opts[0] ? opts[0].value : '');
  control.value = String(dflt);
  const write = (v) => {
    const s = v === null || v === undefined ? String(dflt) : String(v);
    if (![...control.options].some((o) => o.value === s)) control.append(el('option', { value: s }, s)); // stored value outside the list stays
    control.value = s;
  };
  const read = () => (def.numeric ? Number(control.value) : control.value);
  const f = simple(def, control, read, write, dflt);
  f.el = labelled(def, t, control, id);
  return f;
}

function checkField(def, t, changed) {
  const id = nextId();
  const control = el('input', { id, name: def.key, type: 'checkbox', onchange: changed });
  const dflt = !!def.default;
  control.checked = dflt;
  const f = simple(def, control, () => control.checked, (v) => { control.checked = v === true || v === 'true' || v === 1; }, dflt);
  const wrap = el('div', { class: `kc-field kc-check kc-span-${def.span || 1}`, dataset: { key: def.key } },
    el('label', { for: id }, control, ' ', t(def.label)));
  f.el = wrap;
  return f;
}

function imageField(def, t, changed, ctx) {
  const id = nextId();
  const input = el('input', { id, name: def.key, type: 'text', placeholder: t('kc.image.placeholder'), autocomplete: 'off' });
  const thumb = el('img', { class: 'kc-thumb', alt: '', hidden: true });
  const file = el('input', { type: 'file', accept: 'image/*', class: 'kc-file', tabindex: '-1', 'aria-hidden': 'true' });
  const pick = el('button', { type: 'button', class: 'kc-btn', onclick: () => file.click() }, t('kc.image.pick'));
  const clear = el('button', { type: 'button', class: 'kc-btn', onclick: () => { input.value = ''; refresh(); changed(); } }, t('kc.image.clear'));
  let token = 0;
  const refresh = async () => {
    const mine = ++token;
    const src = ctx ? await resolveImage(ctx, input.value) : input.value;
    if (mine !== token) return;
    thumb.hidden = !src;
    if (src) thumb.src = src; else thumb.removeAttribute('src');
  };
  input.addEventListener('input', () => { refresh(); changed(); });
  file.addEventListener('change', async () => {
    const f = file.files && file.files[0];
    file.value = '';
    if (!f) return;
    try {
      input.value = await imageToDataUrl(f);
      refresh();
      changed();
    } catch {
      toast(ctx, t('kc.image.failed'), 'error');
    }
  });
  const f = simple(def, input, () => input.value.trim(), (v) => { input.value = v ?? ''; refresh(); }, '');
  f.el = labelled(def, t, el('div', { class: 'kc-image' }, thumb, el('div', { class: 'kc-image-controls' }, input, el('div', { class: 'kc-row' }, pick, clear, file))), id);
  return f;
}

function imageToDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error);
    reader.onload = () => {
      const url = String(reader.result);
      const img = new Image();
      img.onerror = () => reject(new Error('image'));
      img.onload = () => {
        const scale = Math.min(1, IMAGE_MAX_EDGE / Math.max(img.naturalWidth, img.naturalHeight));
        if (scale >= 1 && url.length < 1.5e6) { resolve(url); return; }
        const c = document.createElement('canvas');
        c.width = Math.max(1, Math.round(img.naturalWidth * scale));
        c.height = Math.max(1, Math.round(img.naturalHeight * scale));
        c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
        resolve(file.type === 'image/png' ? c.toDataURL('image/png') : c.toDataURL('image/jpeg', 0.9));
      };
      img.src = url;
    };
    reader.readAsDataURL(file);
  });
}

// Rows of two inputs (name and a longer text), added, removed and moved by buttons.
function rowsField(def, t, changed, { first, second, secondRows = 2, extraButtons }) {
  const id = nextId();
  const list = el('ol', { class: 'kc-rows', id });
  const addRow = (value = {}, focus = false) => {
    const a = el('input', { type: 'text', class: 'kc-row-name', placeholder: t(first.placeholder), 'aria-label': t(first.placeholder), oninput: changed });
    const b = el('textarea', { class: 'kc-row-text', rows: secondRows, placeholder: t(second.placeholder), 'aria-label': t(second.placeholder), oninput: changed });
    a.value = value[first.key] ?? '';
    b.value = value[second.key] ?? '';
    const li = el('li', { class: 'kc-rowitem' });
    const move = (dir) => {
      const sib = dir < 0 ? li.previousElementSibling : li.nextElementSibling;
      if (!sib) return;
      if (dir < 0) list.insertBefore(li, sib); else list.insertBefore(sib, li);
      changed();
    };
    li.append(el('div', { class: 'kc-rowfields' }, a, b),
      el('div', { class: 'kc-rowbtns' },
        el('button', { type: 'button', class: 'kc-icon', title: t('kc.rows.up'), 'aria-label': t('kc.rows.up'), onclick: () => move(-1) }, '↑'),
        el('button', { type: 'button', class: 'kc-icon', title: t('kc.rows.down'), 'aria-label': t('kc.rows.down'), onclick: () => move(1) }, '↓'),
        el('button', { type: 'button', class: 'kc-icon kc-danger', title: t('kc.rows.remove'), 'aria-label': t('kc.rows.remove'), onclick: () => { li.remove(); changed(); } }, '×')));
    li._get = () => ({ [first.key]: a.value.trim(), [second.key]: b.value.trim() });
    list.append(li);
    if (focus) a.focus();
    return li;
  };
  const add = el('button', { type: 'button', class: 'kc-btn kc-add', onclick: () => { addRow({}, true); changed(); } }, t(def.addLabel || 'kc.rows.add'));
  const read = () => [...list.children].map((li) => li._get()).filter((r) => r[first.key] || r[second.key]);
  const write = (v) => { list.textContent = ''; for (const r of Array.isArray(v) ? v : []) if (r && typeof r === 'object') addRow(r); };
  const f = simple(def, add, read, write, []);
  const wrap = el('div', { class: `kc-field kc-span-${def.span || 4} kc-kind-rows`, dataset: { key: def.key } },
    el('label', { for: id, text: t(def.label) }), list, el('div', { class: 'kc-row' }, add, extraButtons ? extraButtons(addRow) : null));
  if (def.hint) wrap.append(el('small', { class: 'kc-hint', text: t(def.hint) }));
  f.el = wrap;
  f.addRow = (v) => { addRow(v); changed(); };
  return f;
}

function entriesField(def, t, changed) {
  return rowsField(def, t, changed, {
    first: { key: 'name', placeholder: def.namePlaceholder || 'kc.rows.name' },
    second: { key: 'desc', placeholder: def.descPlaceholder || 'kc.rows.desc' },
  });
}

function attachmentsField(def, t, changed, ctx) {
  return rowsField(def, t, changed, {
    first: { key: 'name', placeholder: 'kc.attach.name' },
    second: { key: 'content', placeholder: 'kc.attach.content' },
    secondRows: 5,
    extraButtons: (addRow) => {
      const file = el('input', { type: 'file', accept: '.md,.txt,text/markdown,text/plain', multiple: true, class: 'kc-file', tabindex: '-1', 'aria-hidden': 'true' });
      file.addEventListener('change', async () => {
        for (const fl of [...(file.files || [])]) {
          try { addRow({ name: fl.name, content: await fl.text() }); } catch { toast(ctx, t('kc.attach.failed'), 'error'); }
        }
        file.value = '';
        changed();
      });
      return [el('button', { type: 'button', class: 'kc-btn', onclick: () => file.click() }, t('kc.attach.import')), file];
    },
  });
}

function abilitiesField(def, t, changed) {
  const inputs = {};
  const mods = {};
  const grid = el('div', { class: 'kc-abilities' });
  for (const k of ABILITIES) {
    const id = nextId();
    const input = el('input', { id, type: 'number', min: 1, max: 30, name: k, value: 10 });
    const mod = el('output', { class: 'kc-mod', for: id, text: '+0' });
    input.addEventListener('input', () => { mod.textContent = signed(abilityMod(input.value || 10)); changed(); });
    inputs[k] = input;
    mods[k] = mod;
    grid.append(el('div', { class: 'kc-ability' }, el('label', { for: id, text: t(`kc.ab.${k}`) }), input, mod));
  }
  const write = (k, v) => {
    const n = Number(v);
    inputs[k].value = v === '' || v === null || v === undefined || !Number.isFinite(n) ? 10 : String(Math.trunc(n));
    mods[k].textContent = signed(abilityMod(inputs[k].value));
  };
  return {
    keys: [...ABILITIES],
    el: el('div', { class: 'kc-field kc-span-4 kc-kind-abilities', dataset: { key: 'abilities' } }, def.label ? el('span', { class: 'kc-label', text: t(def.label) }) : null, grid),
    get: () => Object.fromEntries(ABILITIES.map((k) => [k, inputs[k].value === '' ? 10 : Number(inputs[k].value)])),
    set: (v) => { for (const k of ABILITIES) if (Object.prototype.hasOwnProperty.call(v, k)) write(k, v[k]); },
    reset: () => { for (const k of ABILITIES) write(k, 10); },
    focus: () => inputs.str.focus(),
  };
}

// Proficiency grid: each item none / proficient / expertise (the latter only when
// `expertise` is set), kept as {key: 0|1|2}; items at 0 are left out of the value.
function profsField(def, t, changed) {
  const selects = {};
  const grid = el('div', { class: 'kc-profs' });
  for (const item of def.items) {
    const id = nextId();
    const s = el('select', { id, onchange: changed, class: 'kc-prof' },
      el('option', { value: '0' }, '—'), el('option', { value: '1' }, t('kc.prof.proficient')),
      def.expertise ? el('option', { value: '2' }, t('kc.prof.expertise')) : null);
    selects[item.key] = s;
    const out = el('output', { class: 'kc-mod', dataset: { prof: item.key } });
    grid.append(el('div', { class: 'kc-prof-item' }, el('label', { for: id }, t(item.label), item.ability ? el('small', { text: ` (${t(`kc.ab.${item.ability}`)})` }) : null), s, out));
  }
  const read = () => {
    const o = {};
    for (const [k, s] of Object.entries(selects)) if (s.value !== '0') o[k] = Number(s.value);
    return o;
  };
  const write = (v) => { for (const [k, s] of Object.entries(selects)) s.value = String(v && v[k] ? Math.min(Number(v[k]) || 0, def.expertise ? 2 : 1) : 0); };
  const f = simple(def, Object.values(selects)[0], read, write, {});
  f.el = el('div', { class: `kc-field kc-span-${def.span || 4} kc-kind-profs`, dataset: { key: def.key } }, el('span', { class: 'kc-label', text: t(def.label) }), grid);
  f.outputs = grid;
  return f;
}

function chipsField(def, t, changed) {
  const boxes = [];
  const id = nextId();
  const group = el('div', { class: 'kc-chips', role: 'group', 'aria-labelledby': id });
  for (const o of optionList(def, t)) {
    const cb = el('input', { type: 'checkbox', value: o.value, onchange: changed });
    boxes.push(cb);
    group.append(el('label', { class: 'kc-chip' }, cb, ' ', o.label));
  }
  const read = () => boxes.filter((b) => b.checked).map((b) => b.value);
  const write = (v) => {
    const set = new Set(Array.isArray(v) ? v.map(String) : String(v ?? '').split(',').map((s) => s.trim()).filter(Boolean));
    for (const b of boxes) b.checked = set.has(b.value);
  };
  const f = simple(def, boxes[0] || group, read, write, []);
  f.el = el('div', { class: `kc-field kc-span-${def.span || 4} kc-kind-chips`, dataset: { key: def.key } }, el('span', { class: 'kc-label', id, text: t(def.label) }), group);
  return f;
}
