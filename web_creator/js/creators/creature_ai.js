// "Mit KI generieren" on the creature page: asks for the hints (prefilled from the
// form), has the local Ollama write a statblock in the line format through
// fill_creature_via_ollama, and fills the form with what the answer holds. Missing or
// extra lines are tolerated (statblock_format.js); the fields that stayed empty are
// named afterwards.
//
// generateInto(form, ctx): form = {get() → fields, set(fields)}; answers once the
// dialog has closed: {filled: true, missing: [labels]} or null.
import { h } from '../ui.js';
import { codeNotice, ensureAiStyles, t } from '../lib/ai_ui.js';
import { hintsFromFields, parseStatblock } from './statblock_format.js';
import { failureNode } from '../lib/failure.js';
import { t as tableT } from '../lib/table_texts.js';

function labelName(label) {
  return label.charAt(0) + label.slice(1).toLowerCase();
}

// The hints the back end takes, from the dialog's inputs.
export function readHints(inputs) {
  const count = (el, d) => {
    const n = Number.parseInt(el.value, 10);
    return Number.isFinite(n) ? Math.max(1, Math.min(12, n)) : d;
  };
  return {
    name: inputs.name.value.trim(), cr: inputs.cr.value.trim(), size: inputs.size.value.trim(),
    type: inputs.type.value.trim(), alignment: inputs.alignment.value.trim(), languages: inputs.languages.value.trim(),
    numTraits: count(inputs.numTraits, 3), numActions: count(inputs.numActions, 2), notes: inputs.notes.value.trim(),
  };
}

// Parses an answer and writes it into the form; answers the missing labels, or null
// when the answer held nothing usable.
export function applyAnswer(form, text) {
  const { fields, missing } = parseStatblock(text);
  if (!Object.keys(fields).length) return null;
  form.set(fields);
  return missing;
}

export function generateInto(form, ctx) {
  ensureAiStyles();
  const start = hintsFromFields(form.get ? form.get() || {} : {});
  const input = (id, value, extra = {}) => h('input', { class: 'field-input', id: `ai-sb-${id}`, type: 'text',
    value: value ?? '', ...extra });
  const inputs = {
    name: input('name', start.name),
    cr: input('cr', start.cr, { placeholder: '1/2' }),
    size: input('size', start.size),
    type: input('type', start.type),
    alignment: input('alignment', start.alignment),
    languages: input('languages', start.languages),
    numTraits: input('traits', String(start.numTraits ?? 3), { type: 'number', min: 1, max: 12 }),
    numActions: input('actions', String(start.numActions ?? 2), { type: 'number', min: 1, max: 12 }),
    notes: h('textarea', { class: 'field-input', id: 'ai-sb-notes', rows: 3, placeholder: t('ai.sb.notes.ph') }),
  };
  const field = (key, labelKey, span = false) => h('label', { class: `ai-field${span ? ' ai-span' : ''}` },
    h('span', { class: 'field-label' }, t(labelKey)), inputs[key]);
  const status = h('div', { class: 'ai-sb-status', id: 'ai-sb-status', 'aria-live': 'polite' });

  return new Promise((resolve) => {
    let outcome = null;
    const generate = async (handle) => {
      status.replaceChildren(h('p', { class: 'ai-thinking' }, t('ai.sb.working')));
      let r;
      try {
        r = await ctx.api.fill_creature_via_ollama(readHints(inputs));
      } catch (err) {
        status.replaceChildren(failureNode(err?.message || String(err), { lead: tableT('fail.ai') }));
        status.scrollIntoView?.({ block: 'nearest' });
        return false;
      }
      if (!r || r.error || typeof r.response !== 'string') {
        status.replaceChildren(codeNotice(r?.error || 'OLLAMA_FAILED', { h }));
        status.scrollIntoView?.({ block: 'nearest' });
        return false;
      }
      const missing = applyAnswer(form, r.response);
      if (missing === null) {
        status.replaceChildren(h('div', { class: 'ai-notice ai-error', role: 'alert' }, t('ai.sb.nothing')));
        status.scrollIntoView?.({ block: 'nearest' });
        return false;
      }
      outcome = { filled: true, missing };
      ctx.toast?.(missing.length ? t('ai.sb.filled_missing', { fields: missing.map(labelName).join(', ') })
        : t('ai.sb.filled'), missing.length ? 'warn' : 'success');
      handle.close(true);
      return true;
    };
    ctx.openModal({
      title: t('ai.sb.title'),
      className: 'modal-ai-statblock',
      initialFocus: '#ai-sb-name',
      // The notice stands above the fields, where it is seen without scrolling.
      body: h('div', { class: 'ai-sb' },
        h('p', { class: 'ai-lead' }, t('ai.sb.lead')),
        status,
        h('div', { class: 'ai-sb-grid' },
          field('name', 'ai.sb.name', true), field('cr', 'ai.sb.cr'), field('size', 'ai.sb.size'),
          field('type', 'ai.sb.type'), field('alignment', 'ai.sb.alignment'), field('languages', 'ai.sb.languages', true),
          field('numTraits', 'ai.sb.traits'), field('numActions', 'ai.sb.actions'), field('notes', 'ai.sb.notes', true))),
      actions: [
        { label: t('common.cancel'), kind: 'secondary', value: false },
        { label: t('ai.sb.generate'), kind: 'primary', id: 'ai-sb-generate', close: false, onClick: generate },
      ],
      onClose: () => resolve(outcome),
    });
    // Without a running Ollama the generator cannot work: say so before anything is typed.
    Promise.resolve(ctx.api.get_ollama_status?.()).then((st) => {
      if (st && !(st.running && Array.isArray(st.models) && st.models.length) && !status.childElementCount) {
        status.replaceChildren(codeNotice('OLLAMA_NOT_READY', { h }));
      }
    }).catch(() => {});
  });
}
