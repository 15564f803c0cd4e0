// The AI-DM panel from the top bar: one question, answered by ask_dm_assistant with
// background knowledge from the library. Quick buttons ask ready-made questions; the
// focus line goes along as the page's context. The answer is shown as sanitised
// Markdown; the codes NO_KEY and RATE_LIMIT become texts that lead to Settings → KI.
import { h } from '../ui.js';
import { codeNotice, ensureAiStyles, renderAnswer, t } from '../lib/ai_ui.js';
import { failureNode } from '../lib/failure.js';
import { t as tableT } from '../lib/table_texts.js';

const QUICK = ['twist', 'npc', 'encounter', 'puzzle', 'loot', 'dialogue'];

// The open area as the frame names it, as the focus line's default.
function currentArea() {
  const type = document.documentElement.dataset.currentModule;
  return type && type !== 'home' ? t(`module.${type}`) : '';
}

export function open(ctx) {
  ensureAiStyles();
  const question = h('textarea', { class: 'field-input', id: 'ai-dm-question', rows: 3,
    placeholder: t('ai.dm.placeholder'), 'aria-label': t('ai.dm.question') });
  const focus = h('input', { class: 'field-input', id: 'ai-dm-focus', type: 'text', value: currentArea(),
    placeholder: t('ai.dm.focus.ph'), 'aria-label': t('ai.dm.focus') });
  const answer = h('div', { class: 'ai-dm-answer', id: 'ai-dm-answer', 'aria-live': 'polite', 'aria-label': t('ai.dm.answer') });
  const askBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'ai-dm-ask' }, t('ai.dm.ask'));
  let busy = false;
  let seq = 0;

  const setBusy = (on) => {
    busy = on;
    askBtn.disabled = on;
    for (const b of quick.querySelectorAll('button')) b.disabled = on;
  };

  const ask = async (text) => {
    const prompt = String(text ?? '').trim();
    if (!prompt || busy) {
      if (!prompt) question.focus();
      return;
    }
    const my = ++seq;
    setBusy(true);
    answer.replaceChildren(h('p', { class: 'ai-thinking' }, t('ai.thinking')));
    let result;
    try {
      result = await ctx.api.ask_dm_assistant(prompt, focus.value.trim(), ctx.lang);
    } catch (err) {
      result = { callError: err?.message || String(err) };
    } finally {
      if (my === seq) setBusy(false);
    }
    if (my !== seq || !answer.isConnected) return;
    showResult(result);
  };

  const showResult = (result) => {
    if (result && typeof result === 'object' && 'callError' in result) {
      answer.replaceChildren(failureNode(result.callError, { lead: tableT('fail.ai') }));
    } else if (result === 'NO_KEY' || result === 'RATE_LIMIT') {
      answer.replaceChildren(codeNotice(result, { h }));
    } else if (typeof result === 'string' && result.startsWith('KI Fehler: ')) {
      answer.replaceChildren(failureNode(result.slice('KI Fehler: '.length), { lead: tableT('fail.ai') }));
    } else if (typeof result !== 'string' || !result.trim()) {
      answer.replaceChildren(h('div', { class: 'ai-notice', role: 'status' }, t('ai.no_answer')));
    } else {
      const box = h('div', { class: 'ai-dm-text' });
      answer.replaceChildren(box);
      renderAnswer(box, result, ctx.api);
    }
  };

  const quick = h('div', { class: 'ai-dm-quick', role: 'group', 'aria-label': t('ai.dm.quick') },
    QUICK.map((id) => h('button', { type: 'button', class: 'btn btn-secondary', dataset: { quick: id },
      onclick: () => {
        question.value = t(`ai.dm.p.${id}`);
        ask(question.value);
      } }, t(`ai.dm.q.${id}`))));

  askBtn.addEventListener('click', () => ask(question.value));
  question.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      ask(question.value);
    }
  });

  const body = h('div', { class: 'ai-dm' },
    h('p', { class: 'ai-lead' }, t('ai.dm.lead')),
    quick,
    h('label', { class: 'ai-field' }, h('span', { class: 'field-label' }, t('ai.dm.question')), question),
    h('label', { class: 'ai-field' }, h('span', { class: 'field-label' }, t('ai.dm.focus')), focus),
    h('div', { class: 'ai-row' }, askBtn),
    answer);

  const handle = ctx.openModal({
    title: t('ai.dm.title'),
    className: 'modal-ai-dm',
    body,
    initialFocus: '#ai-dm-question',
  });
  handle.closed.then(() => { seq += 1; });
  return handle;
}
