// The reference lobby for bench/lobby_bench.mjs: the same player events on npm's
// socket.io with its defaults. Prints "KARVELT_LOBBY http://127.0.0.1:PORT".
import http from 'node:http';
import { Server } from 'socket.io';

const escape = (s) => String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#x27;' }[c]));
const text = (p, k) => (p && typeof p === 'object' && p[k] != null ? (typeof p[k] === 'string' ? p[k] : JSON.stringify(p[k])) : '');
const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const io = new Server(server, { cors: { origin: '*' } });
const players = new Map();
io.on('connection', (socket) => {
  socket.on('join_game', (p) => {
    const name = escape(text(p, 'name').trim());
    if (!name) return socket.emit('error', { msg: 'Name darf nicht leer sein.' });
    players.set(socket.id, name);
    io.emit('update_player_list', { players: [...players.values()] });
  });
  socket.on('player_action', (p) => io.emit('public_log', { msg: `🎲 <b>${escape(text(p, 'name'))}</b>: ${escape(text(p, 'val'))}` }));
  socket.on('disconnect', () => {
    if (players.delete(socket.id)) io.emit('update_player_list', { players: [...players.values()] });
  });
});
server.listen(0, '127.0.0.1', () => console.log(`KARVELT_LOBBY http://127.0.0.1:${server.address().port}`));
process.on('SIGTERM', () => process.exit(0));
