// Shared page furniture: toasts, modal dialogs, the confirm question and the
// "in Arbeit" placeholder. Every page module gets these through ctx; they never use
// window.alert/confirm, which would block the page (and with it the quit request).
//
// openModal({title, body, actions, onClose, dismissible, className, initialFocus})
//   body:    a Node, a text (shown as text, never as markup) or a function
//            (container, handle) that fills the body.
//   actions: [{label, kind: 'primary'|'secondary'|'danger'|'ghost', value,
//             onClick(handle, event), close: true, id}]; onClick may be async and
//             keeps the dialog open by answering false.
//   answers a handle {element, body, footer, close(value), closed, setTitle,
//            setActions}; `closed` resolves with the value the dialog closed with
//            (undefined for Escape, the close button or a click beside it).
// confirmDialog(message | {title, message, yes, no, danger}) → Promise<boolean>.
// toast(text, kind = 'info' | 'success' | 'warn' | 'error', {timeout}) → {close}.

import { registerTexts, t } from './i18n.js';
import frameTexts from './texts/frame.js';

registerTexts(frameTexts);

// h('button', {class: 'btn', onclick: fn, dataset: {x: 1}}, 'text', otherNode)
// `text` sets the text content (children still follow it); `style` may be an object.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key === 'style' && typeof value === 'object') Object.assign(el.style, value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (value === true) el.setAttribute(key, '');
    else el.setAttribute(key, String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

function rootOf(id, setup) {
  let el = document.getElementById(id);
  if (!el) {
    el = document.createElement('div');
    el.id = id;
    setup(el);
    document.body.append(el);
  }
  return el;
}

// ---------------------------------------------------------------- toasts

export function toast(text, kind = 'info', { timeout } = {}) {
  const level = kind === 'warning' ? 'warn' : kind;
  const root = rootOf('toast-root', (el) => {
    el.className = 'toast-root';
    el.setAttribute('aria-live', 'polite');
  });
  const item = h('div', { class: `toast toast-${level}`, role: level === 'error' ? 'alert' : 'status' });
  const close = () => {
    if (!item.isConnected) return;
    item.classList.add('toast-leaving');
    setTimeout(() => item.remove(), 180);
  };
  item.append(
    h('span', { class: 'toast-text' }, String(text ?? '')),
    h('button', { type: 'button', class: 'toast-close', 'aria-label': t('common.dismiss'), onclick: close }, '×'),
  );
  root.append(item);
  const ms = timeout ?? (level === 'error' ? 8000 : 4500);
  if (ms > 0) setTimeout(close, ms);
  return { close, element: item };
}

// ---------------------------------------------------------------- modals

const stack = [];
const FOCUSABLE = 'a[href],button:not([disabled]),input:not([disabled]),select:not([disabled]),' +
  'textarea:not([disabled]),[tabindex]:not([tabindex="-1"]),[contenteditable="true"]';

function focusables(el) {
  return [...el.querySelectorAll(FOCUSABLE)].filter((n) => n.offsetParent !== null || n === document.activeElement);
}

// Everything but the dialogs and the toasts is made inert while a dialog is open, so
// keyboard focus and screen readers stay in the dialog.
function setBackgroundInert(on) {
  for (const el of document.body.children) {
    if (el.id === 'modal-root' || el.id === 'toast-root' || el.tagName === 'SCRIPT') continue;
    if (on) {
      if (!el.hasAttribute('data-was-inert')) el.setAttribute('data-was-inert', el.inert ? '1' : '0');
      el.inert = true;
    } else if (el.hasAttribute('data-was-inert')) {
      el.inert = el.getAttribute('data-was-inert') === '1';
      el.removeAttribute('data-was-inert');
    }
  }
}

function onKeydown(event) {
  const top = stack[stack.length - 1];
  if (!top) return;
  if (event.key === 'Escape' && top.dismissible) {
    event.preventDefault();
    top.handle.close(undefined);
  } else if (event.key === 'Tab') {
    const list = focusables(top.handle.element);
    if (!list.length) return;
    const first = list[0];
    const last = list[list.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    } else if (!top.handle.element.contains(document.activeElement)) {
      event.preventDefault();
      first.focus();
    }
  }
}

let modalCounter = 0;

function fillBody(container, body, handle) {
  if (body === undefined || body === null) return;
  if (typeof body === 'function') body(container, handle);
  else if (body instanceof Node) container.append(body);
  else container.append(h('p', { class: 'modal-text' }, String(body)));
}

export function openModal({ title = '', body, actions = [], onClose, dismissible = true, className = '',
                            initialFocus } = {}) {
  const root = rootOf('modal-root', (el) => { el.className = 'modal-root'; });
  const id = `modal-${++modalCounter}`;
  const titleEl = h('h2', { class: 'modal-title', id: `${id}-title` }, title);
  const closeBtn = h('button', { type: 'button', class: 'modal-x', 'aria-label': t('common.close') }, '×');
  const bodyEl = h('div', { class: 'modal-body' });
  const footer = h('div', { class: 'modal-actions' });
  const dialog = h('div', {
    class: `modal ${className}`.trim(), role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': `${id}-title`,
    id,
  }, h('header', { class: 'modal-head' }, titleEl, dismissible ? closeBtn : null), bodyEl, footer);
  const backdrop = h('div', { class: 'modal-backdrop' }, dialog);
  const opener = document.activeElement;

  let resolveClosed;
  const closed = new Promise((resolve) => { resolveClosed = resolve; });
  let isOpen = true;
  const entry = { dismissible, handle: null };

  const handle = {
    element: dialog,
    body: bodyEl,
    footer,
    closed,
    get open() { return isOpen; },
    setTitle(text) { titleEl.textContent = text; },
    setActions(list) { renderActions(list); },
    close(value) {
      if (!isOpen) return;
      isOpen = false;
      const at = stack.indexOf(entry);
      if (at >= 0) stack.splice(at, 1);
      backdrop.remove();
      if (!stack.length) {
        setBackgroundInert(false);
        document.removeEventListener('keydown', onKeydown, true);
      }
      if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
      try {
        onClose?.(value);
      } finally {
        resolveClosed(value);
      }
    },
  };
  entry.handle = handle;

  function renderActions(list) {
    footer.replaceChildren();
    for (const action of list || []) {
      const btn = h('button', {
        type: 'button', class: `btn btn-${action.kind || 'secondary'}`, id: action.id,
      }, action.label);
      btn.addEventListener('click', async (event) => {
        let keep = false;
        if (action.onClick) {
          footer.querySelectorAll('button').forEach((b) => { b.disabled = true; });
          try {
            keep = (await action.onClick(handle, event)) === false;
          } catch (err) {
            keep = true;
            toast(t('common.error', { error: err?.message || String(err) }), 'error');
          } finally {
            footer.querySelectorAll('button').forEach((b) => { b.disabled = false; });
          }
        }
        if (!keep && action.close !== false) handle.close(action.value);
      });
      footer.append(btn);
    }
    footer.hidden = !footer.children.length;
  }

  closeBtn.addEventListener('click', () => handle.close(undefined));
  let downOnBackdrop = false;
  backdrop.addEventListener('mousedown', (e) => { downOnBackdrop = e.target === backdrop; });
  backdrop.addEventListener('click', (e) => {
    if (dismissible && downOnBackdrop && e.target === backdrop) handle.close(undefined);
  });

  fillBody(bodyEl, body, handle);
  renderActions(actions);
  if (!stack.length) document.addEventListener('keydown', onKeydown, true);
  stack.push(entry);
  root.append(backdrop);
  setBackgroundInert(true);

  const target = (typeof initialFocus === 'string' ? dialog.querySelector(initialFocus) : initialFocus) ||
    bodyEl.querySelector('[autofocus]') || focusables(bodyEl)[0] ||
    footer.querySelector('.btn-primary, .btn-danger') || footer.querySelector('button') || closeBtn;
  requestAnimationFrame(() => { if (isOpen && target && target.isConnected) target.focus(); });
  target?.focus?.();
  return handle;
}

export function confirmDialog(options, extra = {}) {
  const opts = typeof options === 'string' ? { message: options, ...extra } : { ...(options || {}) };
  const { title = t('common.confirm'), message = '', yes = t('common.yes'), no = t('common.no'),
          danger = false, className = '' } = opts;
  return new Promise((resolve) => {
    openModal({
      title,
      body: message,
      className: `modal-confirm ${className}`.trim(),
      actions: [
        { label: no, kind: 'secondary', value: false, id: opts.noId },
        { label: yes, kind: danger ? 'danger' : 'primary', value: true, id: opts.yesId },
      ],
      onClose: (value) => resolve(value === true),
    });
  });
}

// ---------------------------------------------------------------- placeholders

// The "in Arbeit" card shown where a module is missing or failed to load.
// kind: 'module' | 'panel' | 'section'; error: the technical reason, shown small.
export function wipPlaceholder({ name, kind = 'module', error } = {}) {
  const key = kind === 'panel' ? 'wip.panel' : kind === 'section' ? 'wip.section' : 'wip.module';
  // A module that is simply not there yet needs no technical line; one that broke does.
  const text = error ? (error.message || String(error)) : '';
  const missing = /dynamically imported module|Importing a module script failed|error loading dynamically/i.test(text);
  const detail = missing ? '' : text;
  return h('div', { class: 'wip-card', role: 'status', dataset: { wip: kind } },
    h('img', { class: 'wip-art', src: assetUrl('assets/img/anvil.svg'), alt: '' }),
    h('h2', { class: 'wip-title' }, t('wip.title')),
    h('p', { class: 'wip-text' }, t(key, { name })),
    detail ? h('p', { class: 'wip-detail' }, t('wip.detail', { error: detail })) : null);
}

// Asset addresses relative to web_creator/, whichever page asks.
export function assetUrl(rel) {
  return new URL(`../${rel}`, import.meta.url).href;
}
