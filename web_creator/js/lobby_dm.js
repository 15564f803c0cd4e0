// The game master's side of the player lobby, in every window the back end tells:
//   window.updateDMPlayerList({sid: name})  the joined players (names arrive escaped)
//   window.handleLobbyEvent(text)           a notification for the feed
// installLobbyHooks() defines both once per page and keeps the latest state, so a
// panel mounted later still shows it; mountLobbyPanel(el, ctx) adds the player list,
// the feed and a control for every broadcast (the viewer's DM screen uses it).
import { registerTexts, t } from './i18n.js';

registerTexts({
  de: {
    'lobby.title': 'Spieler-Lobby (in Arbeit)',
    'lobby.players': 'Spieler',
    'lobby.none': 'Noch niemand beigetreten.',
    'lobby.feed': 'Meldungen',
    'lobby.send': 'Senden',
    'lobby.text': 'Nachricht an alle',
    'lobby.turn': 'Am Zug',
    'lobby.npc': 'NSC spricht',
    'lobby.effect': 'Effekt',
    'lobby.effect.target': 'Ziel',
    'lobby.effect.on': 'an',
    'lobby.sound': 'Sound-Datei',
    'lobby.volume': 'Lautstärke',
    'lobby.image': 'Bild (Pfad oder Adresse)',
    'lobby.stop': 'Lobby schließen',
  },
  en: {
    'lobby.title': 'Player lobby (work in progress)',
    'lobby.players': 'Players',
    'lobby.none': 'Nobody has joined yet.',
    'lobby.feed': 'Notifications',
    'lobby.send': 'Send',
    'lobby.text': 'Message to everyone',
    'lobby.turn': 'Active turn',
    'lobby.npc': 'NPC speaks',
    'lobby.effect': 'Effect',
    'lobby.effect.target': 'Target',
    'lobby.effect.on': 'on',
    'lobby.sound': 'Sound file',
    'lobby.volume': 'Volume',
    'lobby.image': 'Image (path or address)',
    'lobby.stop': 'Close lobby',
  },
});

const MAX_FEED = 100;
const state = { players: {}, feed: [] };
const listeners = new Set();
const changed = () => { for (const fn of listeners) fn(); };

export function installLobbyHooks() {
  if (window.updateDMPlayerList && window.handleLobbyEvent) return;
  window.updateDMPlayerList = (players) => {
    state.players = players && typeof players === 'object' ? { ...players } : {};
    changed();
  };
  window.handleLobbyEvent = (text) => {
    state.feed.unshift({ text: String(text ?? ''), at: new Date() });
    state.feed.length = Math.min(state.feed.length, MAX_FEED);
    changed();
  };
}

export function lobbyState() { return state; }

// Names in the player list arrive HTML-escaped from the lobby: shown as decoded text.
function decodeEntities(s) {
  const ta = document.createElement('textarea');
  ta.innerHTML = String(s);
  return ta.value;
}

const EFFECTS = ['cond_poisoned', 'cond_blind', 'cond_frightened', 'cond_charmed', 'cond_stunned', 'cond_paralyzed', 'low_hp', 'fire', 'ice'];

export function mountLobbyPanel(host, ctx = {}) {
  installLobbyHooks();
  const api = ctx.api;
  const call = (op, ...args) => api && api[op] ? Promise.resolve(api[op](...args)).catch((e) => console.error('[lobby]', op, e)) : null;
  const mk = (tag, attrs = {}, ...kids) => {
    const n = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) { if (k === 'text') n.textContent = v; else n.setAttribute(k, v); }
    n.append(...kids);
    return n;
  };
  const root = mk('section', { class: 'klobby', 'aria-label': t('lobby.title') });
  root.append(mk('h3', { text: t('lobby.title') }));
  const list = mk('ul', { class: 'klobby-players', 'aria-label': t('lobby.players') });
  const feed = mk('ol', { class: 'klobby-feed', 'aria-label': t('lobby.feed'), 'aria-live': 'polite' });

  const form = (label, build, send) => {
    const f = mk('form', { class: 'klobby-row' });
    const inputs = build();
    f.append(mk('span', { text: label }), ...inputs, mk('button', { type: 'submit', text: t('lobby.send') }));
    f.addEventListener('submit', (e) => { e.preventDefault(); send(...inputs); });
    return f;
  };
  const text = (name) => mk('input', { name, 'aria-label': name });
  const controls = mk('div', { class: 'klobby-controls' },
    form(t('lobby.text'), () => [text('text')], (i) => { if (i.value) call('send_text_to_lobby', i.value); i.value = ''; }),
    form(t('lobby.turn'), () => [text('turn')], (i) => call('send_turn_update', i.value)),
    form(t('lobby.npc'), () => [text('npc')], (i) => { if (i.value) call('send_npc_speech_to_lobby', i.value); }),
    form(t('lobby.sound'), () => [mk('input', { name: 'sound', value: 'dice.wav', 'aria-label': 'sound' })],
      (i) => call('play_sound_in_lobby', 'sfx', i.value, 1.0)),
    form(t('lobby.volume'), () => [mk('input', { name: 'vol', type: 'range', min: '0', max: '1', step: '0.05', value: '1', 'aria-label': 'vol' })],
      (i) => call('update_lobby_volume', Number(i.value))),
    form(t('lobby.image'), () => [text('image')], (i) => { if (i.value) call('send_image_to_lobby', i.value); }),
  );
  // Viewer windows cannot reach send_player_effect; only the main frame shows it.
  if (api && !ctx.viewer) {
    controls.append(form(t('lobby.effect'), () => {
      const sel = mk('select', { name: 'effect', 'aria-label': t('lobby.effect') });
      for (const id of EFFECTS) sel.append(mk('option', { value: id, text: id }));
      const on = mk('input', { type: 'checkbox', name: 'active', checked: '', 'aria-label': t('lobby.effect.on') });
      return [mk('input', { name: 'target', placeholder: t('lobby.effect.target'), 'aria-label': t('lobby.effect.target') }), sel, on];
    }, (target, sel, on) => call('send_player_effect', target.value, sel.value, on.checked)));
  }
  const stop = mk('button', { type: 'button', class: 'klobby-stop', text: t('lobby.stop') });
  stop.addEventListener('click', () => call('stop_lobby'));
  controls.append(stop);
  root.append(mk('h4', { text: t('lobby.players') }), list, mk('h4', { text: t('lobby.feed') }), feed, controls);
  host.append(root);

  const render = () => {
    const names = Object.values(state.players);
    list.replaceChildren(...(names.length ? names.map((n) => mk('li', { text: decodeEntities(n) })) : [mk('li', { class: 'klobby-none', text: t('lobby.none') })]));
    feed.replaceChildren(...state.feed.map((e) => mk('li', { text: `${e.at.toLocaleTimeString()} ${e.text}` })));
  };
  listeners.add(render);
  render();
  return { unmount() { listeners.delete(render); root.remove(); } };
}
