// Helpers for the browser tests: the real server on free loopback ports
// with a temporary account, an updater speaking the framed TCP protocol,
// and the system's chromium driven by playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';

export const binaryDir = process.env.ORDERBOARD_BINARY_DIR || path.resolve('../../build');
export const screenshotDir = process.env.ORDERBOARD_SCREENSHOT_DIR || path.join(binaryDir, 'screenshots');
// The system's chromium: CHROMIUM names it, or the first on PATH.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch (error) {
      // not here
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM to its path)');
}

let playwright;
try {
  playwright = await import('playwright-core');
} catch (error) {
  throw new Error('playwright-core is missing: run "npm ci" in tests/browser (scripts/test does)');
}

// Headless, and quiet on the network: nothing but the pages on loopback.
export async function launchBrowser() {
  return playwright.chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-quic'],
  });
}

// One chromium for the tests of a file (call at its top level): launched
// before the first test, closed after the last. The returned holder's
// browser is set once launched.
export function sharedBrowser() {
  const shared = { browser: null };
  before(async () => {
    shared.browser = await launchBrowser();
    mkdirSync(screenshotDir, { recursive: true });
  });
  after(async () => {
    await shared.browser?.close();
  });
  return shared;
}

// The lowest port the kernel hands to outgoing connections (32768 by default).
function ephemeralLow() {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]) || 32768;
  } catch (error) {
    return 32768;
  }
}

// True if a server could listen on port on every address now.
function portFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.on('error', () => resolve(false));
    probe.listen({ port, host: '::', ipv6Only: false }, () => probe.close(() => resolve(true)));
  });
}

// A port free a moment ago, picked at random below the kernel's range for
// outgoing connections: another test's client socket can then never take it
// before the server binds it, nor hold it when the server restarts on it.
export async function freePort() {
  const high = Math.min(ephemeralLow(), 65536) - 1;
  const low = high > 11000 ? 10000 : 1024;
  for (let attempt = 0; attempt < 500; ++attempt) {
    const port = low + Math.floor(Math.random() * (high - low + 1));
    if (await portFree(port)) return port;
  }
  throw new Error('no free port found');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The server program with HTTP on; start() may be called again after
// stop() to restart it on the same ports. env: more environment for it
// (e.g. ORDERBOARD_DATABASE, TZ).
export class ServerProcess {
  constructor({ env = {} } = {}) {
    this.env = env;
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'orderboard-browser-'));
    this.credentials = path.join(this.dir, 'credentials');
    const made = spawnSync(path.join(binaryDir, 'accounts'), ['add', this.credentials, 'alice'], {
      input: 'secret\n',
    });
    if (made.status !== 0) throw new Error('accounts add failed: ' + made.stderr);
    this.stderr = '';
  }

  get url() {
    return `http://127.0.0.1:${this.httpPort}`;
  }

  // A port picked as free may be taken (say by another test's outgoing
  // connection) before the server binds it: then the server exits and the
  // start is tried again, with new ports unless this is a restart.
  async start() {
    const restart = Boolean(this.tcpPort);
    for (let attempt = 0; attempt < 5; ++attempt) {
      if (!restart) {
        this.tcpPort = await freePort();
        this.httpPort = await freePort();
      }
      if (await this.spawnOnce()) return;
      await sleep(200);
    }
    throw new Error('server did not start: ' + this.stderr);
  }

  // True once the server has written its start line and /healthz answers;
  // false if it exits first.
  async spawnOnce() {
    this.stderr = '';
    this.child = spawn(path.join(binaryDir, 'server'), [String(this.tcpPort)], {
      env: {
        ...process.env,
        ORDERBOARD_CREDENTIALS: this.credentials,
        ORDERBOARD_HTTP: `127.0.0.1:${this.httpPort}`,
        ...this.env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (data) => {
      this.stderr += data;
    });
    let running = true;
    this.exited = new Promise((resolve) => this.child.on('exit', resolve)).then(() => {
      running = false;
    });
    // The start line comes once both ports are bound.
    for (let i = 0; i < 100 && running; ++i) {
      try {
        const response = this.stderr.includes(' listening on ') && (await fetch(this.url + '/healthz'));
        if (response && response.ok) return true;
      } catch (error) {
        // not listening yet
      }
      await sleep(100);
    }
    if (running) throw new Error('server did not answer /healthz: ' + this.stderr);
    this.child = null;
    return false;
  }

  // Ends the server: by default as a crash would (SIGKILL), or with SIGTERM
  // as a service manager stops it.
  async stop(signal = 'SIGKILL') {
    if (!this.child) return;
    this.child.kill(signal);
    await this.exited;
    this.child = null;
  }

  // SIGHUP, and the wait for its "Reloaded" line.
  async reload() {
    const before = this.stderr.length;
    this.child.kill('SIGHUP');
    for (let i = 0; i < 100 && !this.stderr.slice(before).includes('Reloaded '); ++i) await sleep(50);
    if (!this.stderr.slice(before).includes('Reloaded ')) throw new Error('no reload: ' + this.stderr);
  }

  // A new device token of user called name (accounts token add); its text.
  addToken(user, name) {
    return this.runAccounts(['token', 'add', this.credentials, user, name]).trim();
  }

  removeToken(name) {
    this.runAccounts(['token', 'remove', this.credentials, name]);
  }

  runAccounts(args) {
    const run = spawnSync(path.join(binaryDir, 'accounts'), args);
    if (run.status !== 0) throw new Error(`accounts ${args.join(' ')} failed: ${run.stderr}`);
    return String(run.stdout);
  }

  async dispose() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// An updater on the TCP protocol: frames of four length digits (counting
// the text's bytes and its newline), the text and a newline.
export class Updater {
  static async connect(server) {
    const updater = new Updater();
    await new Promise((resolve, reject) => {
      updater.socket = net.connect(server.tcpPort, '127.0.0.1', resolve);
      updater.socket.on('error', reject);
    });
    updater.buffer = Buffer.alloc(0);
    updater.waiting = [];
    updater.socket.on('data', (data) => {
      updater.buffer = Buffer.concat([updater.buffer, data]);
      updater.takeFrames();
    });
    const reply = await updater.request('LOGIN|UPDATER|alice/secret');
    if (reply !== 'OK|successful login') throw new Error('login refused: ' + reply);
    return updater;
  }

  takeFrames() {
    while (this.waiting.length && this.buffer.length >= 4) {
      const length = Number(this.buffer.subarray(0, 4).toString());
      if (this.buffer.length < 4 + length) return;
      const text = this.buffer.subarray(4, 4 + length - 1).toString();
      this.buffer = this.buffer.subarray(4 + length);
      this.waiting.shift()(text);
    }
  }

  request(line) {
    const length = Buffer.byteLength(line) + 1;
    this.socket.write(String(length).padStart(4, '0') + line + '\n');
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.takeFrames();
    });
  }

  // items: [[item_id, description, quantity], ...]; returns the new id.
  async newOrder(items) {
    const text = items.map(([id, description, quantity]) => `1:${id}:NEW:${description}:${quantity}`).join(';');
    const reply = await this.request(`ORDER_NEW|1,NEW,${text}`);
    const match = /^OK\|Created order id (\d+)$/.exec(reply);
    if (!match) throw new Error('order refused: ' + reply);
    return Number(match[1]);
  }

  async step(orderId, itemId, status) {
    const reply = await this.request(`ITEM_UPDATE|${orderId}|${itemId}|${status}`);
    if (reply !== 'OK|successful item update') throw new Error('item update refused: ' + reply);
  }

  // Both steps of every listed item.
  async finish(orderId, itemIds) {
    for (const id of itemIds) await this.step(orderId, id, 'IN_PROGRESS');
    for (const id of itemIds) await this.step(orderId, id, 'DONE');
  }

  async deliver(orderId) {
    const reply = await this.request(`ORDER_UPDATE|${orderId}|DELIVERED`);
    if (!reply.startsWith('OK|')) throw new Error('delivery refused: ' + reply);
  }

  close() {
    this.socket.end();
  }
}

// Waits (bounded) until fn(arg) is true in the page; on timeout, fails
// with what describe(arg) says the page shows.
export async function waitInPage(page, fn, arg, describe, timeout = 10000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 100 });
  } catch (error) {
    const shown = describe ? await page.evaluate(describe, arg) : '';
    throw new Error(`page did not get there within ${timeout} ms; it shows: ${shown}`);
  }
}

// Until the element's text is exactly text.
export function waitForText(page, selector, text, timeout) {
  return waitInPage(
    page,
    ([s, t]) => document.querySelector(s)?.textContent === t,
    [selector, text],
    ([s]) => JSON.stringify(document.querySelector(s)?.textContent ?? null),
    timeout,
  );
}

// A fresh server and an updater connected to it, shared by the tests of one
// describe block (call in its body): started before its first test, both
// closed after its last. The returned holder's server and updater are set
// once started.
export function serverWithUpdater() {
  const fixture = { server: null, updater: null };
  before(async () => {
    fixture.server = new ServerProcess();
    await fixture.server.start();
    fixture.updater = await Updater.connect(fixture.server);
  });
  after(async () => {
    fixture.updater?.close();
    await fixture.server?.dispose();
  });
  return fixture;
}

// Until the element is on the page inside a card that has not moved for a
// moment (a card that just moved ignores taps: see board.js).
export function waitSettled(page, selector, timeout) {
  return waitInPage(
    page,
    (s) => {
      const node = document.querySelector(s);
      return Boolean(node) && !node.closest('.card')?.classList.contains('moving');
    },
    selector,
    (s) => JSON.stringify(document.querySelector(s)?.closest('.card')?.className ?? null),
    timeout,
  );
}

// A JSON request as a point-of-sale makes it (HTTP Basic as alice):
// {status, body}.
export async function api(server, method, target, body) {
  const response = await fetch(server.url + target, {
    method,
    headers: {
      Authorization: 'Basic ' + Buffer.from('alice:secret').toString('base64'),
      ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// A new order over HTTP (fields as in POST /api/orders); returns its id.
export async function postOrder(server, order) {
  const { status, body } = await api(server, 'POST', '/api/orders', order);
  if (status !== 201) throw new Error(`order refused (${status}): ${JSON.stringify(body)}`);
  return body.order_id;
}

// A display on the TCP protocol: logs in as DISPLAY and keeps the board as
// the display messages build it: order id -> {status, items: {id: status}}.
export class Display {
  static async connect(server) {
    const display = new Display();
    display.board = new Map();
    display.buffer = Buffer.alloc(0);
    display.watchers = [];
    display.login = null;
    await new Promise((resolve, reject) => {
      display.socket = net.connect(server.tcpPort, '127.0.0.1', resolve);
      display.socket.on('error', reject);
    });
    const loggedIn = new Promise((resolve) => {
      display.login = resolve;
    });
    display.socket.on('data', (data) => {
      display.buffer = Buffer.concat([display.buffer, data]);
      display.takeFrames();
    });
    const line = 'LOGIN|DISPLAY|alice/secret';
    display.socket.write(String(Buffer.byteLength(line) + 1).padStart(4, '0') + line + '\n');
    const reply = await loggedIn;
    if (!reply.startsWith('OK|')) throw new Error('display login refused: ' + reply);
    return display;
  }

  takeFrames() {
    while (this.buffer.length >= 4) {
      const length = Number(this.buffer.subarray(0, 4).toString());
      if (this.buffer.length < 4 + length) return;
      const text = this.buffer.subarray(4, 4 + length - 1).toString();
      this.buffer = this.buffer.subarray(4 + length);
      this.apply(text);
    }
  }

  apply(text) {
    if (this.login) {
      const done = this.login;
      this.login = null;
      done(text);
      return;
    }
    const fields = text.split('|');
    if (fields[0] === 'DISP_ORDER') {
      const [head, ...rest] = fields[1].split(';');
      const [id, status, ...firstItem] = head.split(',');
      const items = {};
      for (const itemText of [firstItem.join(','), ...rest]) {
        const [, itemId, itemStatus] = itemText.split(':');
        items[Number(itemId)] = itemStatus;
      }
      this.board.set(Number(id), { status, items });
    } else if (fields[0] === 'DISP_ITEM_UPDATE') {
      const order = this.board.get(Number(fields[1]));
      if (order) order.items[Number(fields[2])] = fields[3];
    } else if (fields[0] === 'DISP_ORDER_UPDATE') {
      if (fields[2] === 'DELIVERED') this.board.delete(Number(fields[1]));
      else if (this.board.has(Number(fields[1]))) this.board.get(Number(fields[1])).status = fields[2];
    }
    for (const watcher of [...this.watchers]) watcher();
  }

  // The board as plain data, orders and items by id:
  // [[id, status, [[item, status], ...]], ...].
  state() {
    return [...this.board].sort((a, b) => a[0] - b[0]).map(([id, order]) => [
      id, order.status, Object.entries(order.items).map(([item, status]) => [Number(item), status]),
    ]);
  }

  // Until the board equals expected (as state() gives it), bounded.
  async waitFor(expected, timeout = 10000) {
    const same = () => JSON.stringify(this.state()) === JSON.stringify(expected);
    if (same()) return;
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.watchers = this.watchers.filter((w) => w !== check);
        reject(new Error(`TCP display shows ${JSON.stringify(this.state())}, not ${JSON.stringify(expected)}`));
      }, timeout);
      const check = () => {
        if (!same()) return;
        clearTimeout(timer);
        this.watchers = this.watchers.filter((w) => w !== check);
        resolve();
      };
      this.watchers.push(check);
    });
  }

  close() {
    this.socket.end();
  }
}

// The server's open orders in the TCP display's shape (see Display.state).
export async function boardState(server) {
  const { orders } = await (await fetch(server.url + '/api/orders')).json();
  return orders.map((order) => [
    order.order_id, order.status,
    order.items.map((item) => [item.item_id, item.status]).sort((a, b) => a[0] - b[0]),
  ]);
}
