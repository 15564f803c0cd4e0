// Stand-ins for the programs Karvelt runs by name, placed first on PATH for every
// program the harness starts: `pkill` (the exit stops the Ollama servers by name,
// which a test must never do for real) and `ollama` (started at start-up when no
// server answers). Each records its arguments, one call per line, "<name> <args>",
// into calls.log, and exits 0 at once.
//
//   const s = makeStandins(dir, { pkill: 'hang' });   // pkill records, then hangs
//   env.PATH = s.path;  ...  s.calls()  // ['ollama serve', 'pkill -x -u 1000 ollama']
import fs from 'node:fs';
import path from 'node:path';

// options: pkill: 'record' (default) | 'hang'; ollama: 'record' (default) | false
// (no `ollama` on PATH); onlyStandins: PATH holds the stand-ins alone.
export function makeStandins(dir, { pkill = 'record', ollama = 'record', onlyStandins = false } = {}) {
  const bin = path.join(dir, 'standin-bin');
  const log = path.join(dir, 'standin-calls.log');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(log, '');
  const script = (name, tail = '') =>
    `#!/bin/sh\nprintf '%s\\n' "${name} $*" >> '${log}'\n${tail}exit 0\n`;
  const write = (name, text) => {
    fs.writeFileSync(path.join(bin, name), text);
    fs.chmodSync(path.join(bin, name), 0o755);
  };
  // An absolute sleep: PATH may hold the stand-ins alone.
  write('pkill', script('pkill', pkill === 'hang' ? 'exec /bin/sleep 60\n' : ''));
  if (ollama) write('ollama', script('ollama'));
  return {
    bin,
    log,
    path: onlyStandins ? bin : `${bin}${path.delimiter}${process.env.PATH || ''}`,  // for other harnesses
    calls: () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean),
  };
}
