// Start-up and idle memory of the window program against the least WebKitGTK
// program showing a trivial page (benchmarks/minimal_webview.cpp), in the same
// run, under the same virtual display and software rendering:
//   - cold start, exec to the first painted frame of the start page (signed
//     out) and of the workspace (a remembered account);
//   - idle memory after the start, signed out and signed in: PSS and USS
//     (private clean + private dirty) from /proc/<pid>/smaps_rollup, summed
//     over the program and every process under it (the web and network
//     processes included).
// Every figure is the median of BENCH_START_RUNS runs (default 7); the
// programs take turns within each round.
//
// Each run starts its program in a fresh copy of a prepared data folder (own
// HOME, XDG folders and APPDATA) through WebKitWebDriver, with the page load
// strategy "none" so that the driver waits for nothing. The program is
// started through /bin/sh, which writes the wall-clock time and its process id
// and then replaces itself with the program: that time is the exec.
// Every prepared folder has seen its program start once, on the page that is
// timed, so that each start is a usual one on a machine where the program ran
// before: the graphics driver's shader cache (under XDG_CACHE_HOME) holds the
// page's shaders, which a first start compiles while its first frame waits.
// The signed-in account is a returning user's: the first-run dialogue, shown
// until it is closed once, has been closed.
//
// The first painted frame is read in the page, the same way for both
// programs: a watcher is put into the document as soon as the driver can
// reach it; on every animation frame it looks for the page's mark (Kelno's
// start page: the welcome animation or the sign-in card; the workspace: its
// work area; the trivial page: its heading); the first frame that holds it is
// timed just after it is painted (a task queued from that frame's
// requestAnimationFrame runs once the frame is out). A page whose mark is
// there already when the watcher arrives was painted with its first content,
// or the run cannot tell when: the trivial page always is (its heading is all
// it has), so its figure is the page's first-contentful-paint entry; a Kelno
// page the watcher arrives late for is counted and reported, and timed with
// its first-contentful-paint, which is earlier than the real frame (in
// Kelno's favour). Times are taken from the page's own clock
// (performance.timeOrigin + the entry), which is the wall clock.
//
// Run by `make bench-start` through scripts/run-e2e.sh (KELNO_BIN set);
// MINIMAL_WEBVIEW_BIN names the yardstick; BENCH_START_IDLE_MS (default 8000)
// is how long a program idles before its memory is read. BENCH_START_TIMELINE=1
// prints, for every run, the page's own timeline up to its first frame
// (navigation steps, every fetched file, paint entries and any performance
// marks), in ms from the start of the navigation. BENCH_START_DETAIL=1
// also prints, for every run, where the memory is: per process (its name and
// threads) and per kind of mapping, read from /proc/<pid>/smaps just after
// the figures above, and the largest mappings of each process.

import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Driver } from '../tests/e2e/webdriver.mjs';

const kelno = process.env.KELNO_BIN;
const minimal = process.env.MINIMAL_WEBVIEW_BIN;
assert.ok(kelno, 'KELNO_BIN must be set (scripts/run-e2e.sh does)');
assert.ok(minimal, 'MINIMAL_WEBVIEW_BIN must be set (make bench-start does)');
const runs = Math.max(1, Number(process.env.BENCH_START_RUNS || 7));
const idleMs = Math.max(0, Number(process.env.BENCH_START_IDLE_MS || 8000));
const detail = process.env.BENCH_START_DETAIL === '1';
const timelineWanted = process.env.BENCH_START_TIMELINE === '1';

const mib = (kib) => (kib / 1024).toFixed(1);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => {
  const s = [...values].sort((x, y) => x - y);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

const work = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'start-bench-'));

// A data folder: the program's HOME, XDG folders and APPDATA.
function makeRoot(name) {
  const root = join(work, name);
  for (const sub of ['appdata', 'home', 'config', 'data', 'cache', 'runtime']) {
    mkdirSync(join(root, sub), { recursive: true, mode: 0o700 });
  }
  return root;
}

function useRoot(root) {
  Object.assign(process.env, {
    APPDATA: join(root, 'appdata'),
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
  });
}

// ---- Processes ----------------------------------------------------------------

function children() {
  const byParent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // gone meanwhile
    }
    // The name may hold spaces and parentheses: the fields start after the last ')'.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!byParent.has(ppid)) byParent.set(ppid, []);
    byParent.get(ppid).push(Number(entry));
  }
  return byParent;
}

// `pid` and every process under it.
function tree(pid) {
  const byParent = children();
  const out = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(byParent.get(p) || []));
  }
  return out;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// PSS and USS in KiB, summed over the processes.
function memory(pids) {
  let pss = 0;
  let uss = 0;
  let counted = 0;
  for (const pid of pids) {
    let text;
    try {
      text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    } catch {
      continue;  // a helper that ended meanwhile, or a kernel thread
    }
    const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
    pss += field('Pss');
    uss += field('Private_Clean') + field('Private_Dirty');
    counted += 1;
  }
  return { pss, uss, processes: counted };
}

// ---- Where the memory is (BENCH_START_DETAIL=1) -----------------------------------

// The kind of a mapping by its name in smaps.
function mappingKind(name) {
  if (name === '') return 'anonymous';
  if (name === '[heap]') return 'heap';
  if (name.startsWith('[stack')) return 'stack';
  if (name.startsWith('/memfd:') || name.startsWith('/dev/shm/') || name.startsWith('/SYSV')) return 'shared memory';
  if (name.startsWith('[')) return 'kernel';  // [vdso], [vvar], [anon:…]
  if (/\.so(\.|$)/.test(name)) return 'libraries';
  return 'other files';
}

// One process: its name, threads and PSS/USS per kind of mapping (KiB), and
// its largest mappings by PSS.
function processDetail(pid) {
  let text;
  let status;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
    status = readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return null;
  }
  const name = (status.match(/^Name:\s+(.*)$/m) || [0, '?'])[1];
  const threads = Number((status.match(/^Threads:\s+(\d+)$/m) || [0, 0])[1]);
  const kinds = {};
  const mappings = [];
  let current = null;
  for (const line of text.split('\n')) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      const size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024;
      current = { name: head[4], perms: head[3], size, pss: 0, uss: 0, rss: 0 };
      mappings.push(current);
      continue;
    }
    const field = line.match(/^(\w+):\s+(\d+) kB/);
    if (!field || !current) continue;
    const value = Number(field[2]);
    if (field[1] === 'Pss') current.pss = value;
    if (field[1] === 'Rss') current.rss = value;
    if (field[1] === 'Private_Clean' || field[1] === 'Private_Dirty') current.uss += value;
  }
  for (const m of mappings) {
    const kind = mappingKind(m.name);
    kinds[kind] ??= { pss: 0, uss: 0 };
    kinds[kind].pss += m.pss;
    kinds[kind].uss += m.uss;
  }
  const largest = [...mappings].sort((a, b) => b.pss - a.pss).slice(0, 6);
  return { pid, name, threads, kinds, largest };
}

// Processes outside `pids` that map WebKit's library. Pages of a library
// mapped by other programs are shared with them: PSS counts only a share of
// them, and USS none (pages private to the run count in full). Another
// WebKit program running on the machine at the time (another run of the
// tests, a browser) makes every figure of the run smaller.
function otherWebkitMappers(pids) {
  const own = new Set(pids);
  const names = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || own.has(Number(entry))) continue;
    try {
      if (readFileSync(`/proc/${entry}/maps`, 'utf8').includes('libwebkit2gtk')) {
        names.push(`${readFileSync(`/proc/${entry}/comm`, 'utf8').trim()} (${entry})`);
      }
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return names;
}

function printDetail(label, pids) {
  const rows = pids.map(processDetail).filter(Boolean);
  const others = otherWebkitMappers(pids);
  console.log(`  ${label}: where the memory is (PSS / USS, MiB); WebKit's library is also mapped by ` +
    `${others.length ? others.join(', ') : 'no other process'}`);
  for (const row of rows) {
    const total = Object.values(row.kinds).reduce((t, k) => ({ pss: t.pss + k.pss, uss: t.uss + k.uss }),
      { pss: 0, uss: 0 });
    const kinds = Object.entries(row.kinds)
      .filter(([, k]) => k.pss >= 512)
      .sort(([, a], [, b]) => b.pss - a.pss)
      .map(([kind, k]) => `${kind} ${mib(k.pss)}/${mib(k.uss)}`)
      .join(', ');
    console.log(`    ${row.name} (${row.pid}, ${row.threads} threads): ${mib(total.pss)}/${mib(total.uss)} = ${kinds}`);
    for (const m of row.largest) {
      console.log(`      ${mib(m.pss)}/${mib(m.uss)} of ${mib(m.size)} ${m.perms} ${m.name || '(anonymous)'}`);
    }
  }
}

// ---- One start ------------------------------------------------------------------

// Put into the page by the driver; answers what it knows of `mark` so far.
const WATCHER = `
  const mark = arguments[0];
  const w = window.__startBench;
  if (!w || w.mark !== mark || w.document !== document) {
    const fcp = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    const state = { mark, document, late: !!document.querySelector(mark), painted: null, fcp };
    window.__startBench = state;
    if (!state.late) {
      const look = () => {
        if (document.querySelector(mark)) {
          setTimeout(() => { state.painted = performance.timeOrigin + performance.now(); }, 0);
        } else {
          requestAnimationFrame(look);
        }
      };
      requestAnimationFrame(look);
    }
  }
  const s = window.__startBench;
  const f = s.fcp();
  return { url: document.URL, late: s.late, painted: s.painted, origin: performance.timeOrigin,
           fcp: f ? performance.timeOrigin + f.startTime : null,
           shows: (document.body?.innerText || '').slice(0, 200) };`;

// The page's timeline as lines of text, in ms from the start of its navigation.
const TIMELINE = `
  const painted = arguments[0];
  const ms = (t) => t.toFixed(1).padStart(7);
  const lines = [];
  const [nav] = performance.getEntriesByType('navigation');
  if (nav) {
    for (const step of ['fetchStart', 'responseEnd', 'domInteractive', 'domContentLoadedEventEnd', 'loadEventEnd']) {
      lines.push(ms(nav[step]) + '  navigation ' + step);
    }
  }
  for (const e of performance.getEntriesByType('resource')) {
    lines.push(ms(e.startTime) + '  fetch ' + e.name.replace(/^.*\\//, '') + ' until ' + ms(e.responseEnd).trim() +
      ' (' + e.initiatorType + ', ' + e.decodedBodySize + ' B)');
  }
  for (const e of performance.getEntriesByType('paint')) lines.push(ms(e.startTime) + '  ' + e.name);
  for (const e of performance.getEntriesByType('mark')) lines.push(ms(e.startTime) + '  mark ' + e.name);
  for (const e of performance.getEntriesByType('measure')) {
    lines.push(ms(e.startTime) + '  measure ' + e.name + ' for ' + e.duration.toFixed(1));
  }
  if (painted !== null) lines.push(ms(painted - performance.timeOrigin) + '  the watched frame is out');
  return lines.sort((a, b) => parseFloat(a) - parseFloat(b));`;

// Starts `binary` in `root`, waits for the first painted frame holding `mark`
// (a CSS selector) on a page whose address starts with `url`, idles, reads
// the memory and ends the program.
async function start({ binary, root, url, mark }) {
  useRoot(root);
  const stamp = join(root, 'exec');
  const driver = await Driver.start();
  let session;
  try {
    const value = await driver.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          pageLoadStrategy: 'none',
          'webkitgtk:browserOptions': {
            binary: '/bin/sh',
            args: ['-c', 'echo "$(date +%s%N) $$" > "$0.tmp" && mv "$0.tmp" "$0" && exec "$@"', stamp, binary,
              '--automation'],
          },
        },
      },
    });
    session = `/session/${value.sessionId}`;
    const deadline = Date.now() + 60000;
    let seen;
    for (;;) {
      try {
        seen = await driver.request('POST', `${session}/execute/sync`, { script: WATCHER, args: [mark] });
      } catch (error) {
        // Between two documents the driver may find no page to run in.
        if (!/no such (window|frame)|javascript error/.test(error.message)) throw error;
        seen = null;
      }
      if (seen && seen.url.startsWith(url) && (seen.painted !== null || (seen.late && seen.fcp !== null))) break;
      if (Date.now() > deadline) throw new Error(`no painted frame with ${mark} on ${url}: ${JSON.stringify(seen)}`);
      await sleep(10);
    }
    const [execNs, pidText] = readFileSync(stamp, 'utf8').trim().split(' ');
    const exec = Number(BigInt(execNs) / 1000000n) + Number(BigInt(execNs) % 1000000n) / 1e6;
    const pid = Number(pidText);
    const painted = seen.painted ?? seen.fcp;
    const timeline = timelineWanted
      ? await driver.request('POST', `${session}/execute/sync`, { script: TIMELINE, args: [seen.painted] })
      : null;
    await sleep(idleMs);
    const pids = tree(pid);
    const mem = memory(pids);
    if (detail) printDetail(`${binary === minimal ? 'minimal' : 'kelno'} on ${url}`, pids);
    await driver.request('DELETE', session).catch(() => {});
    session = null;
    // The next run starts when this one's processes, helpers included, are gone.
    for (let i = 0; i < 100 && pids.some(alive); i++) await sleep(50);
    for (const p of pids.filter(alive)) process.kill(p, 'SIGKILL');
    return { ms: painted - exec, navigation: seen.origin - exec, late: seen.late, timeline, ...mem };
  } finally {
    if (session) await driver.request('DELETE', session).catch(() => {});
    driver.stop();
  }
}

const remove = (path) => rmSync(path, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });

// ---- Prepared data folders -------------------------------------------------------

const KELNO_URL = 'kelno://localhost/';
const START_PAGE = '.build-splash, .auth-card';
const WORKSPACE = '.app-workspace';
const TRIVIAL = 'h1';

// Signs an account up in `root` and signs it in with "remember me", so that a
// start there opens its workspace; the first-run dialogue is closed.
async function rememberAccount(root) {
  useRoot(root);
  const driver = await Driver.start();
  try {
    const session = await driver.openProgram(kelno);
    try {
      const call = async (command, args) => {
        const answer = await session.invoke(command, args);
        assert.ok(answer.ok, `${command}: ${JSON.stringify(answer.error)}`);
        return answer.value;
      };
      const login = `bench_${process.pid}`;
      const password = 'start bench secret';
      const registered = await call('auth_register', { login, password, displayName: 'Bench' });
      await call('auth_logout', { token: registered.token });
      await call('auth_login', { login, password, rememberMe: true });
      await session.markFirstRunDone();
    } finally {
      await session.end();
    }
  } finally {
    driver.stop();
    await sleep(1000);
  }
}

let copies = 0;
function copyRoot(from, name = `run-${++copies}`) {
  const to = join(work, name);
  cpSync(from, to, { recursive: true });
  rmSync(join(to, 'exec'), { force: true });
  return to;
}

// ---- The rounds ---------------------------------------------------------------------

try {
  const cases = {
    minimal: { binary: minimal, folder: 'minimal', url: 'about:blank', mark: TRIVIAL },
    'start page': { binary: kelno, folder: 'signed-out', url: KELNO_URL, mark: START_PAGE },
    workspace: { binary: kelno, folder: 'signed-in', url: KELNO_URL, mark: WORKSPACE, prepare: rememberAccount },
  };
  // Each prepared folder sees its page shown once (the start there also
  // checks that the page comes up).
  for (const c of Object.values(cases)) {
    c.from = makeRoot(c.folder);
    await c.prepare?.(c.from);
    await start({ ...c, root: c.from });
  }
  const results = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
  for (let round = 1; round <= runs; round++) {
    for (const [name, c] of Object.entries(cases)) {
      const root = copyRoot(c.from);
      const r = await start({ ...c, root });
      remove(root);
      results[name].push(r);
      console.log(`round ${round} ${name}: ${r.ms.toFixed(0)} ms to the first frame` +
        ` (page's navigation began at ${r.navigation.toFixed(0)} ms)${r.late ? ', watcher late' : ''},` +
        ` PSS ${mib(r.pss)} MiB, USS ${mib(r.uss)} MiB over ${r.processes} processes`);
      if (r.timeline) console.log(r.timeline.map((line) => `    ${line}`).join('\n'));
    }
  }

  const summary = {};
  for (const [name, list] of Object.entries(results)) {
    summary[name] = {
      ms: median(list.map((r) => r.ms)),
      pss: median(list.map((r) => r.pss)),
      uss: median(list.map((r) => r.uss)),
      late: list.filter((r) => r.late).length,
    };
  }
  const base = summary.minimal;
  const ratio = (a, b) => (a / b).toFixed(2);
  console.log(`\nmedians of ${runs} runs (minimal WebKitGTK program: ${base.ms.toFixed(0)} ms,` +
    ` PSS ${mib(base.pss)} MiB, USS ${mib(base.uss)} MiB)`);
  for (const name of ['start page', 'workspace']) {
    const s = summary[name];
    const late = name === 'minimal' || !s.late ? '' : ` (watcher late in ${s.late} runs: first-contentful-paint used)`;
    console.log(`${name}: first frame ${s.ms.toFixed(0)} ms = ${ratio(s.ms, base.ms)}× minimal${late}`);
  }
  for (const [label, name] of [['signed out', 'start page'], ['signed in', 'workspace']]) {
    const s = summary[name];
    console.log(`idle memory ${label}: PSS ${mib(s.pss)} MiB = ${ratio(s.pss, base.pss)}× minimal,` +
      ` USS ${mib(s.uss)} MiB = ${ratio(s.uss, base.uss)}× minimal`);
  }
} finally {
  remove(work);
}
