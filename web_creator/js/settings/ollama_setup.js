// "Ollama einrichten" in Settings → KI: a model field, the start button, and while
// the back end's setup job runs its bar and step text, polled every 500 ms. The
// failure text stays visible after a failed job; `onDone` runs once a job has ended
// either way (the section refreshes the server's status then).
//
// A click while a job runs asks the back end anyway: it answers "already_running",
// which the page says, and the running job's progress is shown.
import { h } from '../ui.js';
import { t } from '../lib/ai_ui.js';

const POLL_MS = 500;
const DEFAULT_MODEL = 'llama3.2:3b';

export function mountOllamaSetup(container, ctx, { onDone = () => {} } = {}) {
  let alive = true;
  let timer = null;

  const model = h('input', { class: 'field-input', id: 'ai-setup-model', type: 'text', value: DEFAULT_MODEL,
    autocomplete: 'off', spellcheck: 'false', maxlength: '256', 'aria-label': t('ai.setup.model') });
  const startBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'ai-setup-start' }, t('ai.setup.start'));
  const bar = h('progress', { class: 'ai-setup-bar', id: 'ai-setup-bar', max: '100', value: '0', hidden: true });
  const step = h('p', { class: 'ai-setup-step', id: 'ai-setup-step', 'aria-live': 'polite' });
  const result = h('p', { class: 'ai-key-result', id: 'ai-setup-result', 'aria-live': 'polite' });

  const say = (text, kind) => {
    result.textContent = text;
    result.dataset.kind = kind || '';
  };

  // Shows one record; answers whether the job still runs.
  const show = (p) => {
    if (!p || typeof p !== 'object') return false;
    const pct = Math.max(0, Math.min(100, Number(p.percent) || 0));
    if (p.running) {
      bar.hidden = false;
      bar.value = pct;
      step.textContent = `${String(p.step ?? '')} (${pct}%)`;
      return true;
    }
    bar.hidden = !p.done;
    bar.value = p.done ? 100 : 0;
    if (p.done) {
      step.textContent = String(p.step ?? '');
      say(t('ai.setup.done'), 'ok');
    } else if (p.error) {
      step.textContent = '';
      say(t('ai.setup.failed', { error: String(p.error) }), 'error');
    }
    return false;
  };

  const poll = async () => {
    timer = null;
    let p = null;
    try { p = await ctx.api.get_ollama_setup_progress(); } catch { p = null; }
    if (!alive) return;
    if (p === null) {
      say(t('ai.setup.lost'), 'warn');
      return;
    }
    if (show(p)) {
      timer = setTimeout(poll, POLL_MS);
    } else {
      onDone(p);
    }
  };
  const follow = () => {
    if (timer === null) timer = setTimeout(poll, POLL_MS);
  };

  startBtn.addEventListener('click', async () => {
    say('', '');
    let r = null;
    try {
      r = await ctx.api.start_ollama_setup(model.value.trim());
    } catch (err) {
      say(t('ai.error.call', { error: err?.message || String(err) }), 'error');
      return;
    }
    if (!alive) return;
    if (r?.started) {
      step.textContent = '';
      follow();
    } else if (r?.reason === 'already_running') {
      say(t('ai.setup.already'), 'warn');
      follow();
    }
  });
  model.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      startBtn.click();
    }
  });

  container.append(h('div', { class: 'ai-setup', id: 'ai-setup' },
    h('h4', {}, t('ai.setup.title')),
    h('p', { class: 'ai-lead' }, t('ai.setup.lead')),
    h('label', { class: 'ai-field' }, h('span', { class: 'field-label' }, t('ai.setup.model')), model),
    h('div', { class: 'ai-row' }, startBtn),
    bar, step, result));

  // A job started earlier (from this window or another) is shown as it goes on;
  // a finished one shows how it ended.
  (async () => {
    let p = null;
    try { p = await ctx.api.get_ollama_setup_progress(); } catch { p = null; }
    if (alive && show(p)) follow();
  })();

  return () => {
    alive = false;
    if (timer !== null) clearTimeout(timer);
  };
}
