// A stand-in for `uv run --no-sync <library program> ...` in the window tests, as the C++
// harness in tests/support writes it: a uv script that records each run's arguments and
// starts the program given for the entry point ($3), a shell script that prints the lines it
// is given, watches the key-state file for "escape" and the stop-request file for "stop",
// records every write of the key-state file, and exits as told.
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { dataDirOf, freshHome, withInstalledRuntime } from './studio.mjs';

const quoted = (text) => `'${String(text).replace(/'/g, `'\\''`)}'`;
const print = (lines = [], toStderr = false) =>
  lines.map((line) => `printf '%s\\n' ${quoted(line)}${toStderr ? ' >&2' : ''}\n`).join('');

function writeScript(file, text) {
  writeFileSync(`${file}.tmp`, text);
  chmodSync(`${file}.tmp`, 0o755);
  renameSync(`${file}.tmp`, file);
}

// The program's options, as in the C++ FakeProgram: stdout, stderr, tick, runTicks (50 ms
// ticks before a natural end, with exitCode after final), escapeLines/escapeDelayTicks/
// escapeExitCode, honourInterrupt, onEscape (raw shell run when told to stop gracefully),
// onStart (raw shell at start), claimStopFile (takes the stop-request file first, so a graceful
// request cannot be written), tickEvery (ticks between two tick lines).
function programScript(dir, p) {
  let s = '#!/bin/sh\n';
  s += "keyfile=''\nstopfile=''\n";
  s += 'for a in "$@"; do case "$a" in --teleop_keyboard.input_state_path=*) keyfile="${a#*=}";; --shutdown_event_path=*) stopfile="${a#*=}";; esac; done\n';
  s += `echo $$ > ${quoted(path.join(dir, 'runs'))}/"$FAKE_UV_RUN.program"\n`;
  s += p.honourInterrupt === false ? "trap '' INT\n" : "trap 'echo Interrupted; exit 130' INT\n";
  if (p.claimStopFile) s += '[ -n "$stopfile" ] && : > "$stopfile"\n';
  if (p.onStart) s += `${p.onStart}\n`;
  s += print(p.stdout);
  s += print(p.stderr, true);
  s += `keylog=${quoted(path.join(dir, 'keys.log'))}\nlast=''\ni=0\nwhile :; do\n`;
  // A write is recorded once: its time is read before and after its content, and a read that a
  // write came between is taken again at the next tick.
  s += '  if [ -n "$keyfile" ]; then t1="$(stat -c %y "$keyfile" 2>/dev/null)"; body="$(cat "$keyfile" 2>/dev/null)"; ';
  s += 't2="$(stat -c %y "$keyfile" 2>/dev/null)"; ';
  s += 'if [ "$t1" = "$t2" ] && [ "$t1 $body" != "$last" ]; then last="$t1 $body"; printf \'%s\\n\' "$body" >> "$keylog"; fi; fi\n';
  s += '  if { [ -n "$keyfile" ] && grep -q \'"escape"\' "$keyfile" 2>/dev/null; } || { [ -n "$stopfile" ] && grep -qx stop "$stopfile" 2>/dev/null; }; then\n';
  s += print(p.escapeLines);
  if (p.escapeDelayTicks) s += `    sleep ${p.escapeDelayTicks * 0.05}\n`;
  if (p.onEscape) s += `    ${p.onEscape}\n`;
  s += `    exit ${p.escapeExitCode ?? 0}\n  fi\n`;
  if (p.runTicks !== undefined) {
    s += `  if [ "$i" -ge ${p.runTicks} ]; then\n${print(p.final)}${print(p.finalStderr, true)}    exit ${p.exitCode ?? 0}\n  fi\n`;
  }
  if (p.tick) s += `  if [ $((i % ${p.tickEvery ?? 1})) -eq 0 ]; then ${print([p.tick]).trim()}; fi\n`;
  s += '  i=$((i+1))\n  sleep 0.05\ndone\n';
  return s;
}

export class FakeUv {
  // Writes uv and the default program into `dir`; `uvPath` is where the core looks for uv.
  constructor(dir, uvPath, program = {}) {
    this.dir = dir;
    this.generation = 0;
    mkdirSync(path.join(dir, 'runs'), { recursive: true });
    const runs = quoted(path.join(dir, 'runs'));
    mkdirSync(path.dirname(uvPath), { recursive: true });
    writeScript(uvPath, `#!/bin/sh
if [ "$1" = --version ]; then echo 'uv 0.0.0 (fake)'; exit 0; fi
run="$(date +%s%N)-$$"
for a in "$@"; do printf '%s\\n' "$a"; done > ${runs}/"$run.args.tmp"
mv ${runs}/"$run.args.tmp" ${runs}/"$run.args"
program=${quoted(path.join(dir, 'program'))}-"$3".sh
[ -f "$program" ] || program=${quoted(path.join(dir, 'program.sh'))}
FAKE_UV_RUN="$run" /bin/sh "$program" "$@"
exit $?
`);
    this.setProgram(program);
  }

  setProgram(program) {
    writeScript(path.join(this.dir, 'program.sh'), programScript(this.dir, program));
  }

  // The program of one entry point ("lerobot-teleoperate", "python"), before the general one.
  setProgramFor(entryPoint, program) {
    writeScript(path.join(this.dir, `program-${entryPoint}.sh`), programScript(this.dir, program));
  }

  // Every run's arguments after uv, oldest first.
  runs() {
    const dir = path.join(this.dir, 'runs');
    return readdirSync(dir).filter((f) => f.endsWith('.args')).sort()
      .map((f) => readFileSync(path.join(dir, f), 'utf8').split('\n').slice(0, -1));
  }

  runsOf(entryPoint) {
    return this.runs().filter((args) => args[2] === entryPoint);
  }

  // Every write of the key-state file the programs saw, as parsed lists (blank reads skipped).
  keyStates() {
    const file = path.join(this.dir, 'keys.log');
    if (!existsSync(file)) return [];
    return readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => {
      try { return JSON.parse(l); } catch { return l; }
    });
  }
}

// A desktop with its runtime and extras installed, whose uv is the fake: fresh `root` (the
// fake's own files) and `home`, for the caller to remove.
export function fakeDesktopRuntime() {
  const root = freshHome();
  const home = withInstalledRuntime(freshHome());
  const data = dataDirOf(home);
  writeFileSync(path.join(data, 'setup/lerobot_halvex_desktop_extras_installed'), 'ok');
  return { root, home, fake: new FakeUv(path.join(root, 'fake'), path.join(data, 'bin/uv')) };
}
