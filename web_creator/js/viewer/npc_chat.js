// The NPC chat in the viewer's side area: pick an NPC of the library and, if a player
// character speaks, that character (from get_characters_for_chat); chat_with_npc
// answers in the NPC's role. The page keeps the conversation and sends it with every
// message. An answer that opens with "[ANGRIFF]" is shown as an attack.
import { folderOfType } from '../entity_types.js';
import { h } from '../ui.js';
import { ensureAiStyles, renderAnswer, t } from '../lib/ai_ui.js';
import { failureNode } from '../lib/failure.js';
import { t as tableT } from '../lib/table_texts.js';

export const ATTACK_MARKER = '[ANGRIFF]';

// {attack, text}: the marker (at the very start, blanks before it allowed) taken off.
export function splitAttack(answer) {
  const s = String(answer ?? '');
  const lead = s.trimStart();
  if (lead.startsWith(ATTACK_MARKER)) return { attack: true, text: lead.slice(ATTACK_MARKER.length).trimStart() };
  return { attack: false, text: s };
}

// What the back end needs of an NPC record: its sheet as text, alignment, personality.
export function npcData(record, fallbackName) {
  const data = record && typeof record.data === 'object' && record.data ? record.data : (record || {});
  const out = { name: String(data.name || fallbackName || '').trim() || undefined };
  if (typeof record?.markdown === 'string') out.markdown_dump = record.markdown;
  else if (typeof data.markdown === 'string') out.markdown_dump = data.markdown;
  if (typeof data.alignment === 'string') out.alignment = data.alignment;
  if (typeof data.personality === 'string') out.personality = data.personality;
  if (out.name === undefined) delete out.name;
  return out;
}

export async function mount(container, ctx) {
  ensureAiStyles();
  let npcs = [];
  let characters = [];
  let npc = null;          // {path, data}
  let history = [];        // [{role, content}]
  let busy = false;

  const npcSelect = h('select', { class: 'field-input', id: 'npc-chat-npc', 'aria-label': t('ai.npc.pick') });
  const speakerSelect = h('select', { class: 'field-input', id: 'npc-chat-speaker', 'aria-label': t('ai.npc.speaker') });
  const log = h('div', { class: 'ai-npc-log', id: 'npc-chat-log', 'aria-live': 'polite' });
  const input = h('textarea', { class: 'field-input', id: 'npc-chat-input', rows: 2, placeholder: t('ai.npc.placeholder'),
    'aria-label': t('ai.npc.placeholder') });
  const send = h('button', { type: 'button', class: 'btn btn-primary', id: 'npc-chat-send' }, t('ai.npc.send'));
  const reset = h('button', { type: 'button', class: 'btn btn-ghost', id: 'npc-chat-reset' }, t('ai.npc.reset'));
  const empty = h('p', { class: 'ai-lead', hidden: true }, t('ai.npc.empty'));
  const refresh = h('button', { type: 'button', class: 'btn btn-ghost', id: 'npc-chat-refresh', title: t('ai.npc.refresh') }, '↻');

  const userBubble = (text) => h('div', { class: 'ai-msg ai-msg-user', dataset: { role: 'user' } }, text);
  const npcBubble = (answer) => {
    const { attack, text } = splitAttack(answer);
    const body = h('div', { class: 'ai-msg-body' });
    renderAnswer(body, text, ctx.api);
    return h('div', { class: `ai-msg ai-msg-assistant${attack ? ' ai-npc-attack' : ''}`, dataset: { role: 'assistant', attack: String(attack) } },
      attack ? h('span', { class: 'ai-npc-attack-label' }, `⚔ ${t('ai.npc.attack')}`) : null, body);
  };
  const notice = (text, error = false) => h('div', { class: `ai-notice${error ? ' ai-error' : ''}`, role: error ? 'alert' : 'status' }, text);

  const fillNpcs = async () => {
    try {
      const list = await ctx.api.get_library_category_details(folderOfType('npc'));
      npcs = (Array.isArray(list) ? list : []).filter((p) => p && typeof p.path === 'string' && !/_DM\.md$/.test(p.path));
    } catch {
      npcs = [];
    }
    const keep = npcSelect.value;
    npcSelect.replaceChildren(h('option', { value: '' }, t('ai.npc.pick.none')),
      ...npcs.map((p) => h('option', { value: p.path }, String(p.name))));
    if (npcs.some((p) => p.path === keep)) npcSelect.value = keep;
    empty.hidden = npcs.length > 0;
  };

  const fillSpeakers = async () => {
    try {
      const list = await ctx.api.get_characters_for_chat();
      characters = Array.isArray(list) ? list.filter((c) => c && typeof c === 'object') : [];
    } catch {
      characters = [];
    }
    speakerSelect.replaceChildren(h('option', { value: '' }, t('ai.npc.speaker.none')),
      ...characters.map((c, i) => h('option', { value: String(i) }, String(c.name ?? ''))));
  };

  const chooseNpc = async () => {
    history = [];
    log.replaceChildren();
    npc = null;
    const path = npcSelect.value;
    if (!path) return;
    let r = null;
    try { r = await ctx.api.read_json_data(path); } catch { r = null; }
    if (npcSelect.value !== path) return;
    if (!r || !r.success) {
      log.append(notice(t('ai.npc.load_failed'), true));
      return;
    }
    const card = npcs.find((p) => p.path === path);
    npc = { path, data: npcData(r.data, card?.name) };
  };

  const submit = async () => {
    if (busy) return;
    const text = input.value;
    if (!npc) {
      log.append(notice(t('ai.npc.choose_first')));
      npcSelect.focus();
      return;
    }
    if (!text.trim()) {
      input.focus();
      return;
    }
    busy = true;
    send.disabled = true;
    input.value = '';
    log.append(userBubble(text));
    const waiting = h('div', { class: 'ai-msg ai-msg-assistant ai-thinking' }, t('ai.thinking'));
    log.append(waiting);
    log.scrollTop = log.scrollHeight;
    const speaker = speakerSelect.value === '' ? null : characters[Number(speakerSelect.value)] ?? null;
    let answer;
    let failed = null;
    try {
      answer = await ctx.api.chat_with_npc(npc.data, text, history, speaker);
    } catch (err) {
      failed = err?.message || String(err);
    }
    waiting.remove();
    busy = false;
    send.disabled = false;
    if (failed) {
      log.append(failureNode(failed, { lead: tableT('fail.ai') }));
      input.value = text;
    } else if (typeof answer === 'string' && answer.startsWith('**Stille.**')) {
      // No engine answers at all: say why and where one is set up.
      log.append(h('div', { class: 'ai-notice ai-error', role: 'alert', dataset: { code: 'NO_ENGINE' } },
        h('p', {}, tableT('fail.npc.no_engine')), h('p', {}, tableT('fail.npc.where'))));
      input.value = text;
    } else if (answer === 'RATE_LIMIT') {
      log.append(notice(t('ai.npc.rate_limit'), true));
      input.value = text;
    } else if (typeof answer === 'string' && answer.startsWith('**Fehler:** ')) {
      log.append(failureNode(answer.slice('**Fehler:** '.length), { lead: tableT('fail.ai') }));
      input.value = text;
    } else if (typeof answer !== 'string' || !answer.trim()) {
      log.append(notice(t('ai.no_answer'), true));
      input.value = text;
    } else {
      history.push({ role: 'user', content: text }, { role: 'assistant', content: answer });
      log.append(npcBubble(answer));
    }
    log.scrollTop = log.scrollHeight;
    input.focus();
  };

  npcSelect.addEventListener('change', chooseNpc);
  refresh.addEventListener('click', () => Promise.all([fillNpcs(), fillSpeakers()]));
  send.addEventListener('click', submit);
  reset.addEventListener('click', () => {
    history = [];
    log.replaceChildren();
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      submit();
    }
  });

  container.append(h('div', { class: 'ai-npc', id: 'npc-chat' },
    h('h2', { class: 'side-title' }, t('ai.npc.title')),
    h('p', { class: 'ai-lead' }, t('ai.npc.lead')),
    h('label', { class: 'ai-field' }, h('span', { class: 'field-label' }, t('ai.npc.pick')), npcSelect),
    empty,
    h('label', { class: 'ai-field' }, h('span', { class: 'field-label' }, t('ai.npc.speaker')), speakerSelect),
    log,
    h('div', { class: 'ai-npc-form' }, input, send),
    h('div', { class: 'ai-row' }, reset, refresh)));
  await Promise.all([fillNpcs(), fillSpeakers()]);
}
