// Shared by the page's browser tests: a build of the page, a loopback file server, Debian's
// chromium through playwright-core, and a scripted stand-in for the shell's page bridge.
import { build } from 'esbuild';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { chromium } from 'playwright-core';
import { buildPage } from '../build.mjs';

const source = fileURLToPath(new URL('../src/', import.meta.url));

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A fixed wall-clock start for the page's controlled clock.
export const START_TIME = Date.UTC(2026, 0, 15, 9, 0, 0);

export function sampleStatus(overrides = {}) {
  return {
    login_configured: true,
    account: null,
    computer_name: 'Studio Mac',
    device_id: '5d0c2a4e-3f1b-4c7e-9a55-1f2e3d4c5b6a',
    port: 50000,
    connection_addresses: ['192.168.1.20'],
    autostart: false,
    bluetooth_enabled: false,
    bluetooth_error: null,
    ui_language: null,
    version: '0.2.1',
    update: { state: 'idle' },
    accessibility_granted: false,
    music_automation_granted: false,
    ...overrides,
  };
}

// Replies by command: { ok: value }, { error: value } or { hold: true } (answered by release()).
export function healthyReplies(status = {}) {
  return {
    get_status: { ok: sampleStatus(status) },
    list_paired: { ok: [] },
    get_pending_pairing: { ok: null },
    set_ui_language: { ok: null },
  };
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function serve(root) {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

// The page with a probe: the same bundle plus window.__probe for operations no control reaches yet.
async function buildProbe(outdir) {
  await build({
    stdin: {
      contents: "import './main.js'; import { showToast } from './layout.js'; window.__probe = { showToast };",
      resolveDir: source,
      loader: 'js',
    },
    bundle: true,
    format: 'esm',
    outfile: join(outdir, 'probe', 'probe.js'),
    logLevel: 'warning',
  });
  const html = await readFile(join(outdir, 'index.html'), 'utf8');
  const probeHtml = html.replace(
    /<script type="module" src="[^"]*"><\/script>/,
    '<script type="module" src="./probe/probe.js"></script>',
  );
  await writeFile(join(outdir, 'probe.html'), probeHtml);
}

// One per test file: the build, its server and one browser; pages come from open().
export async function startSuite() {
  const outdir = resolve(await mkdtemp(join(tmpdir(), 'corvalin-page-')));
  await buildPage(outdir);
  await buildProbe(outdir);
  const server = await serve(outdir);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  const contexts = new Set();

  async function open({
    replies = healthyReplies(),
    locale = 'en-US',
    reducedMotion = 'reduce',
    viewport = { width: 920, height: 740 },
    listenFails = false,
    hidden = false,
    probe = false,
    settle = true,
    deviceScaleFactor = 1,
    // [function, argument]: runs in the page before its script, after the bridge stand-in.
    initScript = null,
  } = {}) {
    const context = await browser.newContext({ locale, reducedMotion, viewport, deviceScaleFactor });
    contexts.add(context);
    const page = await context.newPage();
    const requests = [];
    page.on('request', (request) => requests.push(request.url()));
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    // Installed, the clock still flows; paused, the page's timers fire only when a test runs them.
    // Pausing must lie ahead of the flowing clock: an hour ahead, however slow a loaded machine is.
    await page.clock.install({ time: START_TIME - 3600000 });
    await page.clock.pauseAt(START_TIME);
    await page.addInitScript(bridgeStandIn, { replies, listenFails, hidden });
    if (initScript) await page.addInitScript(...initScript);
    await page.goto(`${origin}/${probe ? 'probe.html' : ''}`);
    // The overlay starts to fade at the end of the first refresh.
    if (settle) await until(page, () => document.getElementById('startup-loading').classList.contains('is-ready'));
    return { page, context, requests, dialogs };
  }

  async function stop() {
    for (const context of contexts) await context.close().catch(() => {});
    await browser.close();
    await new Promise((done) => server.close(done));
    await rm(outdir, { recursive: true, force: true });
  }

  return { open, stop, origin, outdir };
}

// Runs in the page before its script: the same frozen global the shell injects, driven by replies.
function bridgeStandIn({ replies, listenFails, hidden }) {
  const calls = [];
  const held = [];
  const listeners = [];
  let visibility = hidden ? 'hidden' : 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => visibility !== 'visible' });
  const answer = (reply) =>
    'error' in reply ? Promise.reject(reply.error) : Promise.resolve(structuredClone(reply.ok));
  window.__bridge = {
    calls,
    replies,
    count: (command) => calls.filter((call) => call.command === command).length,
    heldCount: (command) => held.filter((entry) => entry.command === command).length,
    release(command, reply) {
      const index = held.findIndex((entry) => entry.command === command);
      if (index < 0) throw new Error(`nothing held for ${command}`);
      const [entry] = held.splice(index, 1);
      answer(reply).then(entry.resolve, entry.reject);
    },
    emit(event, payload) {
      for (const listener of listeners) if (listener.event === event) listener.handler(payload);
    },
    setVisibility(state) {
      visibility = state;
      document.dispatchEvent(new Event('visibilitychange'));
    },
  };
  window.__CORVALIN_BRIDGE__ = Object.freeze({
    invoke(command, args) {
      calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      const reply = replies[command];
      if (reply === undefined) return Promise.reject(`unknown command ${command}`);
      if (reply.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
      return answer(reply);
    },
    listen(event, handler) {
      if (listenFails) return Promise.reject('event subscription refused');
      listeners.push({ event, handler });
      return Promise.resolve(listeners.length);
    },
    unlisten() {
      return Promise.resolve();
    },
  });
}

// Polls a page value until it deep-equals `expected`; returns the last value seen.
export async function untilEqual(page, read, arg, expected, { deadlineMs = 10000 } = {}) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    const value = await page.evaluate(read, arg);
    if (isDeepStrictEqual(value, expected) || Date.now() > end) return value;
    await new Promise((done) => setTimeout(done, 10));
  }
}

// Polls a page condition until it holds or the deadline passes (the page's own timers are fake).
export async function until(page, predicate, arg, { deadlineMs = 10000 } = {}) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    const value = await page.evaluate(predicate, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`condition not met in ${deadlineMs} ms: ${predicate}`);
    await new Promise((done) => setTimeout(done, 10));
  }
}

