// "Laden": opens a stored entry in its creator, picked from the library browser or
// read from a JSON file through load_entity.
import { h } from '../ui.js';
import { isEntityType } from '../entity_types.js';
import { ensureLibraryStyles, errorText, t } from '../library/common.js';
import { mount as mountBrowser } from '../library/browser.js';
import { openInCreator } from '../library/open_entry.js';

export function open(ctx) {
  ensureLibraryStyles();
  let browser = null;
  const fileBtn = h('button', { type: 'button', class: 'btn btn-secondary', id: 'load-file' }, t('load.file'));
  const host = h('div', { class: 'kload-library' });
  const body = h('div', { class: 'kload' }, h('p', { class: 'kload-lead' }, t('load.lead')),
    h('div', { class: 'kload-actions' }, fileBtn), host);

  const handle = ctx.openModal({
    title: t('load.title'),
    className: 'modal-load',
    body,
    onClose: () => browser?.unmount(),
  });

  browser = mountBrowser(host, ctx, {
    onOpen: async (card) => {
      if (await openInCreator(ctx, card)) handle.close(true);
    },
  });

  fileBtn.addEventListener('click', async () => {
    let record;
    try {
      record = await ctx.api.load_entity();
    } catch (err) {
      ctx.toast(t('common.error', { error: errorText(err) }), 'error');
      return;
    }
    if (record === null || record === undefined) return;
    const type = record && typeof record === 'object' ? record.type : null;
    if (!isEntityType(type)) {
      ctx.toast(t('load.unknown_type'), 'error');
      return;
    }
    if ((await ctx.openCreator(type, record)) !== false) handle.close(true);
  });
  return handle;
}
