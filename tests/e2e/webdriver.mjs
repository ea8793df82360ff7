// A small W3C WebDriver client over fetch, enough to drive the window program
// through WebKitWebDriver: sessions, scripts, frames, the current URL and screenshots.

import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class WebDriverError extends Error {}

// WebKitWebDriver hands each program it starts a port for its automation
// server, one that is free at that moment. Two drivers starting programs at
// the same time can hand out the same port; one program then fails to listen,
// and its driver drives the other driver's program, which refuses a second
// automation session and both wait for ever. The files that run side by side
// therefore start their programs one at a time: a folder made atomically is
// the lock (KELNO_E2E_LAUNCH_LOCK, shared by run-e2e.sh), held until the new
// session answers. A lock left by a run that was killed is taken over after
// 30 s. Answers a function that releases it.
async function launchLock() {
  const path = process.env.KELNO_E2E_LAUNCH_LOCK;
  if (!path) return () => {};
  const deadline = Date.now() + 180000;
  for (;;) {
    try {
      mkdirSync(path);
      return () => rmSync(path, { recursive: true, force: true });
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    try {
      if (Date.now() - statSync(path).mtimeMs > 30000) rmSync(path, { recursive: true, force: true });
    } catch { /* released meanwhile */ }
    if (Date.now() > deadline) throw new WebDriverError(`${path} stayed taken: no program could be started`);
    await sleep(50);
  }
}

// The WebKitWebDriver process, listening on a free loopback port.
export class Driver {
  static async start({ timeoutMs = 10000 } = {}) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    const driver = new Driver(proc, `http://127.0.0.1:${port}`);
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (proc.exitCode !== null) throw new WebDriverError(`WebKitWebDriver exited with ${proc.exitCode}`);
      try {
        const status = await driver.request('GET', '/status');
        if (status.ready) return driver;
      } catch { /* not listening yet */ }
      if (Date.now() > deadline) {
        driver.stop();
        throw new WebDriverError('WebKitWebDriver did not become ready');
      }
      await sleep(100);
    }
  }

  constructor(proc, base) {
    this.proc = proc;
    this.base = base;
  }

  // `timeoutMs` bounds a request that may never be answered.
  async request(method, path, body, { timeoutMs } = {}) {
    const response = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: timeoutMs === undefined ? undefined : AbortSignal.timeout(timeoutMs),
    });
    const reply = await response.json();
    if (!response.ok) {
      const v = reply.value || {};
      throw new WebDriverError(`${method} ${path}: ${v.error}: ${v.message}`);
    }
    return reply.value;
  }

  // A session on `binary`, started by the driver with `args`. The driver
  // waits for ever for a program that ended before it answered (one that
  // could not open the display, say), so the wait has a limit of its own.
  async session(binary, args, { timeoutMs = 90000 } = {}) {
    const release = await launchLock();
    try {
      const value = await this.request('POST', '/session', {
        capabilities: {
          alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
        },
      }, { timeoutMs }).catch((error) => {
        if (error.name !== 'TimeoutError') throw error;
        throw new WebDriverError(`${binary} gave no automation session within ${timeoutMs / 1000} s: `
          + 'it may have ended at start (its output is above)');
      });
      return new Session(this, value.sessionId);
    } finally {
      release();
    }
  }

  // A session on a freshly started window program whose page has rendered.
  async openProgram(binary) {
    const session = await this.session(binary, ['--automation']);
    await session.rendered();
    return session;
  }

  stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGTERM');
  }
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.path = `/session/${id}`;
  }

  url() {
    return this.driver.request('GET', `${this.path}/url`);
  }

  // Runs `body` (the text of an async function body; `args` is its argument
  // list) in the page and answers its result. A thrown error becomes a
  // WebDriverError carrying the page's message.
  async run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, -1);
      (async (...args) => { ${body} })(...args).then(
        (value) => done({ ok: true, value: value === undefined ? null : value }),
        (error) => done({ ok: false, error: error instanceof Error ? error.message : String(error) }));`;
    const result = await this.driver.request('POST', `${this.path}/execute/async`, { script, args });
    if (!result.ok) throw new WebDriverError(result.error);
    return result.value;
  }

  // How long a script given to run() may take (the driver's default is 30 s).
  scriptTimeout(ms) {
    return this.driver.request('POST', `${this.path}/timeouts`, { script: ms });
  }

  // The outcome of a bridge call: {ok: true, value} or {ok: false, error}.
  invoke(command, args = {}) {
    return this.run(`try {
        return { ok: true, value: await window.__KELNO_BRIDGE__.invoke(args[0], args[1]) };
      } catch (error) {
        return { ok: false, error };
      }`, command, args);
  }

  // The value of a bridge call; a refused call fails with its error text.
  async ok(command, args = {}) {
    const outcome = await this.invoke(command, args);
    if (!outcome.ok) throw new WebDriverError(`${command}: ${outcome.error}`);
    return outcome.value;
  }

  // Waits in the page until `condition` (a script expression) holds; on
  // timeout the error names `what` and `shows` (an expression: what the page
  // shows that may explain it).
  until(condition, what, timeoutMs = 10000, shows = `document.querySelector('main, #root')?.innerText.slice(0, 600)`) {
    return this.run(`
      const deadline = Date.now() + args[1];
      while (!(${condition})) {
        if (Date.now() > deadline) throw new Error('timed out waiting for ' + args[0] + '; the page shows: ' + (${shows}));
        await new Promise((r) => setTimeout(r, 20));
      }`, what, timeoutMs);
  }

  // Key presses through the webview's own input handling. Each argument is
  // a text typed key by key, or an array of keys held together (a chord).
  async press(...keys) {
    const actions = [];
    for (const item of keys) {
      const chord = Array.isArray(item) ? item : null;
      for (const key of chord ? [chord] : [...item]) {
        const held = Array.isArray(key) ? key : [key];
        for (const k of held) actions.push({ type: 'keyDown', value: k });
        for (const k of [...held].reverse()) actions.push({ type: 'keyUp', value: k });
      }
    }
    await this.driver.request('POST', `${this.path}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.driver.request('DELETE', `${this.path}/actions`);
  }

  // Waits until the page has rendered, painted with its fonts, before anyone looks at it.
  rendered() {
    return this.run(`
      const deadline = Date.now() + 10000;
      while (!(document.readyState === 'complete' && document.getElementById('root')?.childElementCount)) {
        if (Date.now() > deadline) throw new Error('the page did not render: ' + document.body?.innerHTML);
        await new Promise((r) => setTimeout(r, 50));
      }
      await document.fonts.ready;
      for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));`);
  }

  // Marks the machine's first run as done, so that the workspace opens
  // without the first-run dialogue over it (the mark is the page's storage).
  markFirstRunDone(done = true) {
    const key = JSON.stringify('kelno.first-run.resources.v1');
    return this.run(done ? `localStorage.setItem(${key}, '1');` : `localStorage.removeItem(${key});`);
  }

  // Fonts loaded and two frames drawn: the page is ready for a screenshot.
  settle() {
    return this.run(`
      await document.fonts.ready;
      await new Promise((r) => setTimeout(r, 300));
      for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));`);
  }

  // Later scripts run in the child frame number `index` of the current
  // frame, until switchToParentFrame.
  switchToFrame(index) {
    return this.driver.request('POST', `${this.path}/frame`, { id: index });
  }

  switchToParentFrame() {
    return this.driver.request('POST', `${this.path}/frame/parent`, {});
  }

  // Asks for an outer size; answers the window's rectangle afterwards.
  setWindowSize(width, height) {
    return this.driver.request('POST', `${this.path}/window/rect`, { width, height });
  }

  async screenshot() {
    return Buffer.from(await this.driver.request('GET', `${this.path}/screenshot`), 'base64');
  }

  async end() {
    try {
      await this.driver.request('DELETE', this.path);
    } catch { /* the program may be gone already */ }
  }
}
