// The floating rules chat beside the dice (bottom right): the Karvelt Archivist answers
// rules questions, quick ideas and questions about the app through chat_assistant.
//
// The back end keeps no conversation: this page keeps the history (user and assistant
// messages, in order) and sends it with every new message, together with the name of
// the area that is open (ui_context). Each answer shows the engine that gave it.
import { h } from '../ui.js';
import { codeNotice, engineName, ensureAiStyles, renderAnswer, t } from '../lib/ai_ui.js';
import { failureNode } from '../lib/failure.js';
import { t as tableT } from '../lib/table_texts.js';

const HISTORY_KEY = 'karvelt.rules_chat.history';
const KEEP = 40;  // messages kept in the page; the back end looks at the last 8

function loadHistory() {
  try {
    const list = JSON.parse(sessionStorage.getItem(HISTORY_KEY) || '[]');
    return Array.isArray(list)
      ? list.filter((m) => m && (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string')
      : [];
  } catch {
    return [];
  }
}

function saveHistory(list) {
  try { sessionStorage.setItem(HISTORY_KEY, JSON.stringify(list.slice(-KEEP))); } catch { /* storage off */ }
}

// The open area: the frame may name it on <body data-area>; otherwise the open
// settings section or creator module, or the home page.
export function uiContext() {
  const named = document.body?.dataset.area;
  if (named) return named;
  const settings = document.querySelector('.modal-settings .settings-panel[data-section]');
  if (settings) return t('ai.chat.area.settings', { section: t(`settings.${settings.dataset.section}`) });
  const type = document.documentElement.dataset.currentModule;
  return type && type !== 'home' ? t(`module.${type}`) : t('app.home');
}

export function mount(slot, ctx) {
  ensureAiStyles();
  let history = loadHistory();  // [{role, content, engine?}]
  let busy = false;

  const toggle = h('button', { type: 'button', class: 'ai-chat-toggle', id: 'ai-chat-toggle', 'aria-expanded': 'false',
    'aria-controls': 'ai-chat-panel', title: t('ai.chat.open'), 'aria-label': t('ai.chat.open') },
  h('img', { src: new URL('../../assets/img/icons/chat.svg', import.meta.url).href, alt: '' }));
  const log = h('div', { class: 'ai-chat-log', id: 'ai-chat-log', 'aria-live': 'polite' });
  const input = h('textarea', { class: 'field-input', id: 'ai-chat-input', rows: 2, placeholder: t('ai.chat.placeholder'),
    'aria-label': t('ai.chat.placeholder') });
  const send = h('button', { type: 'button', class: 'btn btn-primary', id: 'ai-chat-send' }, t('ai.chat.send'));
  const clear = h('button', { type: 'button', class: 'btn btn-ghost', id: 'ai-chat-clear', title: t('ai.chat.clear') }, '↺');
  const closeBtn = h('button', { type: 'button', class: 'modal-x', 'aria-label': t('ai.chat.close') }, '×');
  const panel = h('section', { class: 'ai-chat-panel', id: 'ai-chat-panel', role: 'dialog', 'aria-label': t('ai.chat.title'), hidden: true },
    h('header', { class: 'ai-chat-head' }, h('h2', {}, t('ai.chat.title')), clear, closeBtn),
    log,
    h('div', { class: 'ai-chat-form' }, input, send));

  const bubble = (m) => {
    if (m.role === 'user') return h('div', { class: 'ai-msg ai-msg-user', dataset: { role: 'user' } }, m.content);
    const body = h('div', { class: 'ai-msg-body' });
    renderAnswer(body, m.content, ctx.api);
    return h('div', { class: 'ai-msg ai-msg-assistant', dataset: { role: 'assistant', engine: m.engine || '' } },
      m.engine ? h('span', { class: 'ai-engine' }, t('ai.engine.label', { engine: engineName(m.engine) })) : null, body);
  };

  const render = () => {
    const nodes = history.map(bubble);
    if (!nodes.length) nodes.push(h('div', { class: 'ai-msg ai-msg-assistant ai-greeting' }, t('ai.chat.greeting')));
    log.replaceChildren(...nodes);
    log.scrollTop = log.scrollHeight;
  };

  const submit = async () => {
    const text = input.value;
    if (busy) return;
    if (!text.trim()) {
      input.focus();
      return;
    }
    busy = true;
    send.disabled = true;
    const sent = history.map(({ role, content }) => ({ role, content }));
    history.push({ role: 'user', content: text });
    input.value = '';
    render();
    const waiting = h('div', { class: 'ai-msg ai-msg-assistant ai-thinking' }, t('ai.thinking'));
    log.append(waiting);
    log.scrollTop = log.scrollHeight;
    let result;
    try {
      result = await ctx.api.chat_assistant(text, sent, ctx.lang, uiContext());
    } catch (err) {
      result = { response: null, engine: null, error: null, callError: err?.message || String(err) };
    }
    waiting.remove();
    busy = false;
    send.disabled = false;
    if (result && typeof result.response === 'string' && result.response && !result.error) {
      history.push({ role: 'assistant', content: result.response, engine: result.engine });
      saveHistory(history);
      render();
    } else {
      // A failed exchange is not kept: the message goes back into the box.
      history.pop();
      input.value = text;
      render();
      log.append(result?.callError
        ? failureNode(result.callError, { lead: tableT('fail.ai') })
        : codeNotice(result?.error || 'FAILED', { h }));
      log.scrollTop = log.scrollHeight;
    }
    input.focus();
  };

  const setOpen = (on) => {
    panel.hidden = !on;
    toggle.setAttribute('aria-expanded', String(on));
    const label = t(on ? 'ai.chat.close' : 'ai.chat.open');
    toggle.title = label;
    toggle.setAttribute('aria-label', label);
    if (on) {
      render();
      input.focus();
    }
  };

  toggle.addEventListener('click', () => setOpen(panel.hidden));
  closeBtn.addEventListener('click', () => { setOpen(false); toggle.focus(); });
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      setOpen(false);
      toggle.focus();
    }
  });
  send.addEventListener('click', submit);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      submit();
    }
  });
  clear.addEventListener('click', () => {
    history = [];
    saveHistory(history);
    render();
  });
  ctx.bus?.addEventListener('lang-changed', () => {
    toggle.title = t(panel.hidden ? 'ai.chat.open' : 'ai.chat.close');
    input.placeholder = t('ai.chat.placeholder');
    send.textContent = t('ai.chat.send');
    panel.querySelector('h2').textContent = t('ai.chat.title');
    if (!panel.hidden) render();
  });

  slot.append(h('div', { class: 'ai-chat' }, panel, toggle));
  return { unmount: () => slot.replaceChildren() };
}
