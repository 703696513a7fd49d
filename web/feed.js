'use strict';
// The open orders as the server holds them, kept live from its event
// stream (GET /api/events, see docs/api.md), for the kitchen and counter
// pages. Order texts come from other programs: the pages put them into the
// document only as text (textContent), never as markup.

// Without a byte for this long the stream counts as lost; the server
// writes at least once a second.
const SILENCE_LIMIT_MS = 3500;
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 5000;

class EventFeed {
  // onChange(feed) after every change of the orders, onState(state) when
  // the connection state changes: "connecting", "connected", "reconnecting";
  // onEvent(name, data, before) for each live change (not the snapshot),
  // before onChange; before is the order the change was made to (for a
  // void or a delivery, the order that left), if it was known.
  constructor({ onChange, onState, onEvent }) {
    this.orders = new Map();  // order_id -> order object, as in /api/orders
    this.state = 'connecting';
    this.clockOffset = 0;     // server clock minus ours, in ms
    this.onChange = onChange || (() => {});
    this.onState = onState || (() => {});
    this.onEvent = onEvent || (() => {});
    this.retryMs = RETRY_FIRST_MS;
    this.lastData = 0;
    this.abort = null;
  }

  start() {
    this.connect();
    setInterval(() => this.watch(), 500);
  }

  // The server's time now, in ms since 1970, whatever this device's clock says.
  now() {
    return Date.now() + this.clockOffset;
  }

  // Open orders oldest first.
  sorted() {
    return [...this.orders.values()].sort((a, b) => a.order_id - b.order_id);
  }

  // Open orders rush first, then oldest first: the order a cook works in.
  byUrgency() {
    return this.sorted().sort((a, b) => rushRank(a) - rushRank(b) || a.order_id - b.order_id);
  }

  setState(state) {
    if (state === this.state) return;
    this.state = state;
    this.onState(state);
    // The server may have restarted or reloaded its accounts meanwhile:
    // session.js asks it again whether the login still holds.
    if (state === 'connected') document.dispatchEvent(new Event('orderboard-connected'));
  }

  watch() {
    if (this.abort && Date.now() - this.lastData > SILENCE_LIMIT_MS) this.lost();
  }

  lost() {
    if (this.abort) {
      this.abort.abort();
      this.abort = null;
    }
    if (this.retryTimer) return;
    this.setState('reconnecting');
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.connect();
    }, this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
  }

  async connect() {
    const abort = new AbortController();
    this.abort = abort;
    this.lastData = Date.now();
    try {
      const response = await fetch('/api/events', {
        cache: 'no-store',
        headers: { Accept: 'text/event-stream' },
        signal: abort.signal,
      });
      if (!response.ok || !response.body) throw new Error('status ' + response.status);
      await this.read(response.body.getReader(), abort);
    } catch (error) {
      // Lost, refused or aborted: start over with a new snapshot.
    }
    if (this.abort === abort) this.lost();
  }

  async read(reader, abort) {
    const decoder = new TextDecoder();
    let pending = '';
    let event = { name: 'message', data: [] };
    for (;;) {
      const { value, done } = await reader.read();
      if (done || abort.signal.aborted) return;
      this.lastData = Date.now();
      pending += decoder.decode(value, { stream: true });
      const lines = pending.split(/\r\n|\r|\n/);
      pending = lines.pop();
      for (const line of lines) {
        if (line === '') {
          if (event.data.length) this.apply(event.name, event.data.join('\n'));
          event = { name: 'message', data: [] };
        } else if (line.startsWith(':')) {
          this.clock(line.slice(1).trim());
        } else {
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          let text = colon < 0 ? '' : line.slice(colon + 1);
          if (text.startsWith(' ')) text = text.slice(1);
          if (field === 'event') event.name = text;
          if (field === 'data') event.data.push(text);
        }
      }
    }
  }

  // A comment carries the server's time.
  clock(text) {
    const at = Date.parse(text);
    if (!Number.isNaN(at)) this.clockOffset = at - Date.now();
  }

  apply(name, text) {
    let data;
    try {
      data = JSON.parse(text);
    } catch (error) {
      return;
    }
    const before = name === 'snapshot' ? undefined : this.orders.get(data.order_id);
    if (name === 'snapshot') {
      this.orders = new Map(data.orders.map((order) => [order.order_id, order]));
      this.retryMs = RETRY_FIRST_MS;
      this.setState('connected');
    } else if (name === 'order' || name === 'recall') {
      // A recalled order comes back as it was delivered.
      this.orders.set(data.order_id, data);
    } else if (name === 'void') {
      this.orders.delete(data.order_id);
    } else if (name === 'item') {
      const order = this.orders.get(data.order_id);
      const item = order && order.items.find((i) => i.item_id === data.item_id);
      if (!item) return;
      item.status = data.status;
      item.updated_at = data.at;
      order.updated_at = data.at;
    } else if (name === 'order_status') {
      const order = this.orders.get(data.order_id);
      if (!order) return;
      if (data.status === 'DELIVERED') {
        this.orders.delete(data.order_id);
      } else {
        order.status = data.status;
        order.updated_at = data.at;
      }
    } else {
      return;
    }
    if (name !== 'snapshot') this.onEvent(name, data, before);
    this.onChange(this);
  }
}

// --- helpers shared by the pages ---

const STATUS = {
  NEW: { glyph: '○', word: 'new' },
  IN_PROGRESS: { glyph: '◐', word: 'in progress' },
  DONE: { glyph: '●', word: 'done' },
};

const ORDER_TYPES = { dine_in: 'dine in', takeout: 'takeout', delivery: 'delivery', drive_thru: 'drive-thru' };

function rushRank(order) {
  return order.priority === 'rush' ? 0 : 1;
}

// What this browser remembers for the pages (sound on, the chosen
// station); a browser that keeps nothing (private mode, storage off)
// simply forgets.
function remembered(key) {
  try {
    return window.localStorage.getItem('orderboard.' + key);
  } catch (error) {
    return null;
  }
}

function remember(key, value) {
  try {
    if (value === null) window.localStorage.removeItem('orderboard.' + key);
    else window.localStorage.setItem('orderboard.' + key, value);
  } catch (error) {
    // Not kept: the page works the same, it only forgets.
  }
}

// An element with class names and text (as text, never markup).
function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

// mm:ss, or h:mm:ss past an hour.
function formatAge(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, '0');
  const hours = Math.floor(seconds / 3600);
  const rest = `${two(Math.floor((seconds % 3600) / 60))}:${two(seconds % 60)}`;
  return hours > 0 ? `${hours}:${rest}` : rest;
}

// A whole number of minutes from the page's query (?warn=10&late=20).
function minutesParameter(name, fallback) {
  const text = new URLSearchParams(window.location.search).get(name);
  if (text === null || !/^\d{1,4}$/.test(text)) return fallback;
  return Number(text);
}

// The header's connection state, as a word and a data-state for colours.
function showConnection(node, state) {
  node.textContent = state;
  node.dataset.state = state;
  document.body.classList.toggle('stale', state !== 'connected');
}
