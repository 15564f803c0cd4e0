// Settings → Archiv/Daten: the whole library as a ZIP archive (export_library_zip),
// with the result shown where the button is.
import { h } from '../ui.js';
import { ensureLibraryStyles, errorText, t } from '../library/common.js';
import { t as tableT } from '../lib/table_texts.js';

export function render(container, ctx) {
  ensureLibraryStyles();
  const button = h('button', { type: 'button', class: 'btn btn-primary', id: 'archive-export' }, t('arc.export'));
  const result = h('div', { class: 'karc-result', id: 'archive-result', role: 'status', 'aria-live': 'polite' });
  container.append(h('div', { class: 'karc' },
    h('h3', { class: 'section-title' }, t('settings.archive')),
    h('p', {}, t('arc.lead')), button, result));

  button.addEventListener('click', async () => {
    button.disabled = true;
    result.dataset.state = 'busy';
    result.replaceChildren(h('p', { class: 'muted' }, t('arc.busy')));
    let r;
    try {
      r = await ctx.api.export_library_zip();
    } catch (err) {
      r = { success: false, error: errorText(err) };
    } finally {
      button.disabled = false;
    }
    if (r && r.success) {
      result.dataset.state = 'done';
      result.replaceChildren(h('p', {}, t('arc.done')), h('code', { class: 'karc-path' }, String(r.path)));
      ctx.toast?.(t('arc.done') + ' ' + r.path, 'success');
      return;
    }
    const error = r && r.error;
    result.dataset.state = error === 'cancelled' ? 'cancelled' : 'error';
    // "browser": a page over the headless host cannot hand the back end a place to
    // write the archive to (lib/browser_files.js).
    const text = error === 'cancelled' ? t('arc.cancelled') : error === 'no_library' ? t('arc.no_library')
      : error === 'browser' ? tableT('arc.browser') : t('arc.failed', { error: String(error ?? '') });
    result.replaceChildren(h('p', { class: error === 'cancelled' ? 'muted' : 'karc-error' }, text));
  });
}
