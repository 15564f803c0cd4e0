// A creature's record in a viewer tab: the same classic statblock the creature page
// previews (creators/statblock_view.js), with every field the page writes.
import { ensureStyles, translator } from '../creators/common.js';
import { renderStatblockView } from '../creators/statblock_view.js';
import { resolveImage } from '../library/common.js';

export function isCreatureRecord(record, category) {
  if (!record || typeof record !== 'object') return false;
  if (record.type === 'creature') return true;
  return category === 'creatures' && record.data && typeof record.data === 'object';
}

export function renderStatblock(record, { api, path = '', ctx = null } = {}) {
  ensureStyles();
  const v = record.data && typeof record.data === 'object' ? record.data : record;
  const t = translator(ctx || { t: undefined });
  const view = renderStatblockView(v, t, { image: api ? (ref) => resolveImage(api, ref, path) : null });
  const wrap = document.createElement('div');
  wrap.className = 'kc-sb ksb-view';
  wrap.append(view);
  return wrap;
}
