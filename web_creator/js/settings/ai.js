// Settings → KI: the user's Groq key (entered, tested and saved; the status shows it
// only masked), the state of the local Ollama server with its models, its one-click
// setup (settings/ollama_setup.js) and the in-process model (settings/local_model.js).
//
// The key field is a password field that is emptied after saving; the page never
// receives the stored key back, only its masked form.
import { h } from '../ui.js';
import { ensureAiStyles, t } from '../lib/ai_ui.js';
import { mountOllamaSetup } from './ollama_setup.js';
import { renderLocalModel } from './local_model.js';
import { failureNode } from '../lib/failure.js';

const GROQ_KEYS_URL = 'https://console.groq.com/keys';

export function render(container, ctx) {
  ensureAiStyles();
  let alive = true;

  const status = h('span', { class: 'ai-status', id: 'ai-key-status', 'aria-live': 'polite' }, t('common.loading'));
  const keyInput = h('input', { class: 'field-input', id: 'ai-key-input', type: 'password', autocomplete: 'off',
    spellcheck: 'false', placeholder: t('ai.settings.key.ph'), 'aria-label': t('ai.settings.key') });
  const testBtn = h('button', { type: 'button', class: 'btn btn-secondary', id: 'ai-key-test' }, t('ai.settings.test'));
  const saveBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'ai-key-save' }, t('ai.settings.save'));
  const removeBtn = h('button', { type: 'button', class: 'btn btn-ghost', id: 'ai-key-remove', hidden: true }, t('ai.settings.remove'));
  const result = h('p', { class: 'ai-key-result', id: 'ai-key-result', 'aria-live': 'polite' });
  const getKey = h('a', { href: GROQ_KEYS_URL, id: 'ai-groq-link', onclick: (e) => {
    e.preventDefault();
    ctx.api.open_external_link(GROQ_KEYS_URL).catch(() => {});
  } }, t('ai.settings.groq.get'));

  const ollamaState = h('span', { class: 'ai-status', id: 'ai-ollama-status' }, t('common.loading'));
  const models = h('ul', { class: 'ai-models', id: 'ai-ollama-models' });
  const modelNote = h('p', { class: 'ai-lead', id: 'ai-ollama-note', hidden: true }, t('ai.settings.ollama.no_family'));
  const refreshBtn = h('button', { type: 'button', class: 'btn btn-secondary', id: 'ai-ollama-refresh' }, t('ai.settings.ollama.refresh'));

  const showKeyStatus = (s) => {
    if (!alive) return;
    if (!s?.has_key) {
      status.dataset.state = 'none';
      status.textContent = t('ai.settings.status.none');
    } else if (s.connected) {
      status.dataset.state = 'ok';
      status.textContent = t('ai.settings.status.connected', { masked: s.masked });
    } else {
      status.dataset.state = 'warn';
      status.textContent = t('ai.settings.status.not_connected', { masked: s.masked });
    }
    removeBtn.hidden = !s?.has_key;
  };

  const loadKeyStatus = async () => {
    try { showKeyStatus(await ctx.api.get_ai_key_status()); } catch { showKeyStatus(null); }
  };

  const loadOllama = async () => {
    let s = null;
    try { s = await ctx.api.get_ollama_status(); } catch { s = null; }
    if (!alive) return;
    const list = Array.isArray(s?.models) ? s.models : [];
    ollamaState.dataset.state = s?.running ? (list.length ? 'ok' : 'warn') : 'none';
    ollamaState.textContent = t(s?.running ? 'ai.settings.ollama.running' : 'ai.settings.ollama.stopped');
    models.replaceChildren(...(list.length ? list.map((m) => h('li', {}, String(m)))
      : [h('li', { class: 'ai-models-none' }, t('ai.settings.ollama.none'))]));
    modelNote.hidden = !s?.running || Boolean(s?.has_model);
  };

  const busy = (on) => { for (const b of [testBtn, saveBtn, removeBtn]) b.disabled = on; };
  const say = (text, kind) => {
    result.textContent = text;
    result.dataset.kind = kind;
  };
  // A failure in the page's own words; the back end's text behind "Details".
  const sayFailure = (detail) => {
    result.replaceChildren(failureNode(detail));
    result.dataset.kind = 'error';
  };

  testBtn.addEventListener('click', async () => {
    busy(true);
    try {
      const r = await ctx.api.test_ai_key(keyInput.value);
      if (r?.success) say(t('ai.settings.test.ok'), 'ok');
      else sayFailure(String(r?.error ?? ''));
    } catch (err) {
      sayFailure(err?.message || String(err));
    } finally {
      busy(false);
    }
  });

  const save = async (value, doneKey) => {
    busy(true);
    try {
      const r = await ctx.api.save_ai_key(value);
      keyInput.value = '';
      say(value.trim() && !r?.connected ? t('ai.settings.save.not_connected') : t(doneKey), r?.connected || !value.trim() ? 'ok' : 'warn');
      await loadKeyStatus();
      ctx.bus?.dispatchEvent(new CustomEvent('ai-changed'));
    } catch (err) {
      sayFailure(err?.message || String(err));
    } finally {
      busy(false);
    }
  };
  saveBtn.addEventListener('click', () => {
    if (!keyInput.value.trim()) {
      keyInput.focus();
      return;
    }
    save(keyInput.value, 'ai.settings.saved');
  });
  removeBtn.addEventListener('click', () => save('', 'ai.settings.removed'));
  keyInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      saveBtn.click();
    }
  });
  refreshBtn.addEventListener('click', loadOllama);
  const localModel = renderLocalModel(ctx);

  const setupSlot = h('div', { class: 'ai-setup-slot' });
  const stopSetup = mountOllamaSetup(setupSlot, ctx, { onDone: loadOllama });

  container.append(h('div', { class: 'ai-settings' },
    h('section', { class: 'ai-settings-groq' },
      h('h3', {}, t('ai.settings.groq')),
      h('p', { class: 'ai-lead' }, t('ai.settings.groq.lead'), ' ', getKey),
      h('p', {}, h('span', { class: 'field-label' }, `${t('ai.settings.status')}: `), status),
      h('label', { class: 'ai-field' }, h('span', { class: 'field-label' }, t('ai.settings.key')), keyInput),
      h('div', { class: 'ai-row' }, testBtn, saveBtn, removeBtn),
      result),
    h('section', { class: 'ai-settings-ollama' },
      h('h3', {}, t('ai.settings.ollama')),
      h('p', { class: 'ai-lead' }, t('ai.settings.ollama.lead')),
      h('p', {}, ollamaState),
      h('p', { class: 'field-label' }, t('ai.settings.ollama.models')),
      models,
      modelNote,
      h('div', { class: 'ai-row' }, refreshBtn),
      setupSlot),
    localModel.element));

  loadKeyStatus();
  loadOllama();
  return () => {
    alive = false;
    stopSetup();
    localModel.dispose();
  };
}
