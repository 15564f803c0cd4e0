// Settings → KI, the in-process model: whether the model file is present and loaded,
// and the button that opens the model's download window (a native window of its own;
// the call answers at once). The state is polled while a download runs.
import { registerTexts, t } from '../i18n.js';
import { h } from '../ui.js';
import texts from '../texts/local_model.js';

registerTexts(texts);

const POLL_MS = 2000;

// Answers {element, dispose}.
export function renderLocalModel(ctx) {
  let alive = true;
  let timer = null;
  let wasDownloading = false;

  const state = h('span', { class: 'ai-status', id: 'local-model-status', 'aria-live': 'polite' }, t('common.loading'));
  const button = h('button', { type: 'button', class: 'btn btn-secondary', id: 'local-model-download' },
    t('local_model.download'));
  const note = h('p', { class: 'ai-key-result', id: 'local-model-note', 'aria-live': 'polite' });

  const show = (s) => {
    if (!alive) return;
    let key = 'local_model.state.unknown';
    let look = 'none';
    if (s?.downloading) { key = 'local_model.state.downloading'; look = 'warn'; }
    else if (s?.loaded) { key = 'local_model.state.loaded'; look = 'ok'; }
    else if (s?.present) { key = 'local_model.state.present'; look = 'warn'; }
    else if (s) key = 'local_model.state.missing';
    state.dataset.state = look;
    state.textContent = t(key);
    button.disabled = Boolean(s?.downloading || s?.loaded);
    // The "window is open" note belongs to the running download only.
    if (wasDownloading && !s?.downloading) note.textContent = '';
    wasDownloading = Boolean(s?.downloading);
    clearTimeout(timer);
    timer = s?.downloading ? setTimeout(refresh, POLL_MS) : null;
  };

  async function refresh() {
    let s = null;
    try { s = await ctx.api.get_local_model_status(); } catch { s = null; }
    show(s);
  }

  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      const started = await ctx.api.download_local_model();
      note.textContent = t(started ? 'local_model.opened' : 'local_model.busy');
      note.dataset.kind = started ? 'ok' : 'warn';
    } catch (err) {
      note.textContent = t('local_model.error', { error: err?.message || String(err) });
      note.dataset.kind = 'error';
    }
    await refresh();
  });

  const element = h('section', { class: 'ai-settings-local' },
    h('h3', {}, t('local_model.title')),
    h('p', { class: 'ai-lead' }, t('local_model.lead')),
    h('p', {}, state),
    h('div', { class: 'ai-row' }, button),
    note);

  refresh();
  return { element, dispose: () => { alive = false; clearTimeout(timer); } };
}
