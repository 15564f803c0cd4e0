// The feedback form: a message and an optional e-mail address, sent with
// send_feedback. The back end trims, cuts and checks the message; this form only
// turns its answer into words: "empty" → the request to write something, success,
// and failure in the page's own words (the back end's text behind "Details"). An
// address that cannot be answered is refused before anything is sent.

import { h } from '../ui.js';
import { failureNode } from '../lib/failure.js';
import { plausibleEmail } from '../lib/email.js';
import { t as tableT } from '../lib/table_texts.js';

export const MAX_MESSAGE = 4000;

export function open(ctx) {
  const { api, t, openModal, toast } = ctx;
  const message = h('textarea', {
    id: 'feedback-message', class: 'field-input', rows: '7', maxlength: String(MAX_MESSAGE),
    placeholder: t('feedback.message_placeholder'), 'aria-describedby': 'feedback-count',
  });
  const email = h('input', {
    id: 'feedback-email', class: 'field-input', type: 'email', autocomplete: 'email',
    placeholder: t('feedback.email_placeholder'), 'aria-describedby': 'feedback-email-hint',
  });
  const count = h('span', { class: 'field-hint', id: 'feedback-count' });
  const status = h('p', { class: 'form-status', id: 'feedback-status', role: 'status', 'aria-live': 'polite', hidden: true });
  const updateCount = () => { count.textContent = t('feedback.count', { count: message.value.length, max: MAX_MESSAGE }); };
  message.addEventListener('input', updateCount);
  updateCount();

  const form = h('form', { class: 'feedback-form', novalidate: true },
    h('p', { class: 'modal-text' }, t('feedback.lead')),
    h('label', { class: 'field' },
      h('span', { class: 'field-label' }, t('feedback.message')), message, count),
    h('label', { class: 'field' },
      h('span', { class: 'field-label' }, t('feedback.email')), email,
      h('span', { class: 'field-hint', id: 'feedback-email-hint' }, t('feedback.email_hint'))),
    status);

  function show(kind, text) {
    status.hidden = false;
    status.className = `form-status form-status-${kind}`;
    status.textContent = text;
  }
  function showFailure(detail) {
    status.hidden = false;
    status.className = 'form-status form-status-error';
    status.replaceChildren(failureNode(detail, { lead: tableT('fail.feedback') }));
  }

  let sending = false;
  async function send() {
    if (sending) return false;
    if (!plausibleEmail(email.value)) {
      show('error', tableT('fail.email'));
      email.setAttribute('aria-invalid', 'true');
      email.focus();
      return false;
    }
    email.removeAttribute('aria-invalid');
    sending = true;
    const button = handle.footer.querySelector('#feedback-send');
    if (button) button.textContent = t('feedback.sending');
    show('info', t('feedback.sending'));
    const contact = email.value.trim();
    let result;
    try {
      result = await api.send_feedback(message.value, contact ? contact : null);
    } catch (err) {
      result = { success: false, error: err?.message || String(err) };
    } finally {
      sending = false;
      if (button) button.textContent = t('feedback.send');
    }
    if (result?.success === true) {
      show('success', t('feedback.success'));
      toast(t('feedback.success'), 'success');
      message.value = '';
      updateCount();
    } else if (result?.error === 'empty') {
      show('error', t('feedback.empty'));
      message.focus();
    } else if (result?.error) {
      showFailure(result.error);
    } else {
      show('error', t('feedback.failed'));
    }
    return false;   // the dialog stays open with the answer in it
  }

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    send();
  });
  message.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      send();
    }
  });

  const handle = openModal({
    title: t('feedback.title'),
    body: form,
    className: 'modal-feedback',
    initialFocus: '#feedback-message',
    actions: [
      { label: t('common.close'), kind: 'secondary', id: 'feedback-close' },
      { label: t('feedback.send'), kind: 'primary', id: 'feedback-send', onClick: send },
    ],
  });
  return handle;
}
