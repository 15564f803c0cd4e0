// The player's side of the lobby: join under a name, roll dice, and show every
// event the game master sends. Texts from the server that carry HTML (the dice log,
// names) arrive already escaped by the lobby; everything else is shown as text.
const socket = window.io({ transports: ['websocket', 'polling'] });

const $ = (sel) => document.querySelector(sel);
let myName = '';
let volume = 1.0;

function addLog(text, kind = 'info', html = false) {
  const li = document.createElement('li');
  li.className = kind;
  if (html) li.innerHTML = text; else li.textContent = text;
  $('#log').prepend(li);
  while ($('#log').children.length > 200) $('#log').lastChild.remove();
}

$('#join-form').addEventListener('submit', (e) => {
  e.preventDefault();
  myName = $('#name').value.trim();
  socket.emit('join_game', { name: myName });
});

socket.on('error', (data) => {
  const p = $('#join-error');
  p.textContent = data && data.msg ? data.msg : 'Fehler';
  p.hidden = false;
});

socket.on('update_player_list', (data) => {
  const ul = $('#players');
  ul.replaceChildren();
  for (const name of (data && data.players) || []) {
    const li = document.createElement('li');
    li.innerHTML = name;  // stored escaped by the lobby
    ul.append(li);
  }
  if (myName) { $('#join-panel').hidden = true; $('#table').hidden = false; $('#join-error').hidden = true; }
});

document.querySelectorAll('.dice-buttons button').forEach((btn) => btn.addEventListener('click', () => {
  const sides = Number(btn.dataset.sides);
  const count = Math.min(20, Math.max(1, Number($('#dice-count').value) || 1));
  const bonus = Math.min(50, Math.max(-50, Number($('#dice-bonus').value) || 0));
  const rolls = [];
  for (let i = 0; i < count; i++) {
    const a = new Uint32Array(1);
    crypto.getRandomValues(a);
    rolls.push(1 + (a[0] % sides));
  }
  const sum = rolls.reduce((x, y) => x + y, 0) + bonus;
  const val = `${count}W${sides}${bonus ? (bonus > 0 ? '+' + bonus : bonus) : ''} = ${sum} (${rolls.join(', ')})`;
  socket.emit('player_action', { name: myName, val });
  playSound('/sounds/dice.wav', 1.0);
}));

socket.on('public_log', (data) => addLog(data.msg, 'dice', true));
socket.on('dm_message', (data) => addLog('👑 ' + data.msg, 'dm'));
socket.on('whisper', (data) => addLog('👁️ ' + data.msg, 'whisper'));
socket.on('turn_update', (data) => {
  $('#turn').textContent = `Am Zug: ${data.active_name}`;
  $('#turn').classList.toggle('mine', data.active_name === myName);
});
socket.on('receive_item', (data) => {
  const item = data.item || {};
  const li = document.createElement('li');
  li.textContent = item.name || 'Gegenstand';
  if (item.description) li.title = String(item.description);
  $('#items').append(li);
  addLog(`🎁 Erhalten: ${item.name || 'Gegenstand'}`, 'item');
});
socket.on('show_image', (data) => {
  const o = $('#image-overlay');
  const url = String(data.url || '');
  if (!/^(data:image\/|https?:\/\/|\/)/.test(url)) return;
  o.querySelector('img').src = url;
  o.hidden = false;
});
$('#image-overlay .close').addEventListener('click', () => { $('#image-overlay').hidden = true; });

let npcTimer = 0;
socket.on('npc_speak', (data) => {
  const o = $('#npc-overlay');
  o.querySelector('p').textContent = data.text;
  o.hidden = false;
  clearTimeout(npcTimer);
  npcTimer = setTimeout(() => { o.hidden = true; }, 8000);
  addLog('🗣️ ' + data.text, 'npc');
});

const effects = new Set();
socket.on('apply_effect', (data) => {
  if (data.target !== myName && data.target !== 'all') return;
  if (data.active) effects.add(data.effect); else effects.delete(data.effect);
  const o = $('#effect-overlay');
  o.className = 'effect ' + [...effects].map((e) => 'fx-' + String(e).replace(/[^a-z_-]/gi, '')).join(' ');
  o.hidden = effects.size === 0;
});

const audios = new Set();
function playSound(url, vol) {
  const a = new Audio(url);
  a.volume = Math.max(0, Math.min(1, Number(vol) * volume || 0));
  audios.add(a);
  a.addEventListener('ended', () => audios.delete(a));
  a.play().catch(() => {});
}
socket.on('play_audio', (data) => playSound(data.url, data.vol ?? 1));
socket.on('volume_change', (data) => {
  volume = Math.max(0, Math.min(1, Number(data.vol) || 0));
  for (const a of audios) a.volume = volume;
});

socket.on('disconnect', () => addLog('Verbindung getrennt – verbinde neu …', 'warn'));
socket.on('connect', () => { if (myName) socket.emit('join_game', { name: myName }); });
