'use strict';
// The kitchen board (/), a station's screen (/?station=grill) and the
// expo's (/expo): one card per open order, rush orders first, then oldest
// first; DONE orders in the READY area; the all-day counts of what is still
// to make. A station's screen shows each order with only that station's
// items, until they are done. The expo's shows every station's progress
// and is where orders are marked ready and delivered.
//
// Cards are laid out in as many lanes as fit a readable card; what does not
// fit the screen goes onto further pages (PgUp/PgDn, or a tap on the
// "+N more" indicator). Late orders are never hidden: they come first on
// every page. Logged in, a cook bumps:
// a tap on an item moves it one step, a READY card's deliver button (and
// its confirm) delivers; from the keyboard (a bump bar is one), arrows or
// 1-9 choose a card, Enter or Space moves its next item, D (or Enter on a
// READY card) asks to deliver and Enter confirms, V voids, U undoes the
// last bump, Esc cancels. A card that moved a moment ago ignores taps, so a
// second tap never lands on the order that slid under the finger.

const WARN_MINUTES = minutesParameter('warn', 10);
const LATE_MINUTES = Math.max(minutesParameter('late', 20), WARN_MINUTES);
// A card this wide (in rem) still reads well; the board uses as many
// lanes of at least this width as fit.
const CARD_MIN_REM = 16;
// A card that moved ignores taps this long: the finger was aimed at what was there.
const MOVED_MS = 600;
// How long the last bump can be taken back from its Undo button.
const UNDO_MS = 10000;
// How long a voided order stays on the board, marked, before it goes.
const VOIDED_SHOW_MS = 4000;
const STATION_NAME = /^[a-z0-9_-]{1,32}$/;
const EXPO = window.location.pathname === '/expo';
const STATION = EXPO ? null : chosenStation();

const cardsNode = document.getElementById('cards');
const readyNode = document.getElementById('ready');
const allDayNode = document.getElementById('all-day');
const countsNode = document.getElementById('counts');
const connectionNode = document.getElementById('connection');
const clockNode = document.getElementById('clock');
const announceNode = document.getElementById('announce');
const undoButton = document.getElementById('undo');
const answer = answerLine();
const chime = new Chime(document.getElementById('sound'), EXPO ? 'sound.expo' : STATION ? 'sound.station' : 'sound.kitchen');
const printers = new PrinterStates(document.getElementById('printers'));
const feed = new EventFeed({
  onChange: render,
  onState: (state) => {
    showConnection(connectionNode, state);
    updateActions();
  },
  onEvent: onFeedEvent,
});
const session = new Session((user) => {
  showSession(user);
  render();
});
const showSession = wireSessionControls(session, answer);

// The chosen card (by order id) and the READY card waiting for its confirm.
let selectedId = null;
let confirmingId = null;
// Items and orders with a request under way, so a double tap is one step.
const busy = new Set();
// Card elements by order id, kept while their order is unchanged, so that
// a change redraws only its own card; with each its measured height.
const cards = new Map();
// Voided orders shown for a moment as voided: id -> {order, reason}.
const voided = new Map();
// Where each shown card was at the last layout, and when it last moved.
let positions = new Map();
const movedAt = new Map();
let settled = false;
let movingTimer = null;
// The ids of the shown cards in screen order (keys 1-9 pick from these).
let shownIds = [];
// The last bump and how to take it back.
let undoable = null;

// The station this screen is for: ?station=NAME (remembered), ?station=
// (forgets it: the whole kitchen), else the one this browser remembers.
function chosenStation() {
  const asked = new URLSearchParams(window.location.search).get('station');
  if (asked !== null) {
    const station = STATION_NAME.test(asked) ? asked : null;
    remember('station', station);
    return station;
  }
  const kept = remembered('station');
  if (kept === null || !STATION_NAME.test(kept)) return null;
  const url = new URL(window.location.href);
  url.searchParams.set('station', kept);
  window.history.replaceState(null, '', url);
  return kept;
}

// --- what each card shows ---

// An order as this screen shows it: the items it shows, and whether it is
// in the READY area; null for an order this screen does not show.
function viewOf(order, gone) {
  if (STATION !== null) {
    const items = order.items.filter((item) => item.station === STATION);
    if (!items.some((item) => item.status !== 'DONE')) return null;
    return { order, items, ready: false, gone };
  }
  return { order, items: order.items, ready: order.status === 'DONE', gone };
}

function itemRow(item, ready) {
  const status = STATUS[item.status] || { glyph: '?', word: item.status };
  const row = element('li', 'item');
  row.dataset.itemId = item.item_id;
  row.dataset.status = item.status;
  const what = element('div', 'what');
  what.append(element('span', 'description', item.description));
  if (item.notes?.length) {
    const notes = element('ul', 'item-notes');
    for (const note of item.notes) notes.append(element('li', 'note', note));
    what.append(notes);
  }
  row.append(
    element('span', 'glyph', ready && item.status === 'DONE' ? '✓' : status.glyph),
    element('span', 'quantity', `${item.quantity}×`),
    what,
    element('span', 'word', status.word),
  );
  return row;
}

// The order's type, table and customer, as one line.
function infoLine(order) {
  const parts = [];
  if (order.type) parts.push(element('span', 'order-type', ORDER_TYPES[order.type] || order.type));
  if (order.table) parts.push(element('span', 'order-table', `table ${order.table}`));
  if (order.customer) parts.push(element('span', 'customer', order.customer));
  if (!parts.length) return null;
  const line = element('p', 'card-info');
  line.append(...parts);
  return line;
}

// Each station's done and total items, in the order the stations first come.
function stationProgress(order) {
  const stations = new Map();
  for (const item of order.items) {
    const counts = stations.get(item.station) || { done: 0, total: 0 };
    counts.total += 1;
    if (item.status === 'DONE') counts.done += 1;
    stations.set(item.station, counts);
  }
  const list = element('ul', 'progress');
  for (const [station, { done, total }] of stations) {
    const entry = element('li', 'station-progress', `${station} ${done}/${total}`);
    entry.dataset.station = station;
    entry.dataset.complete = done === total ? 'yes' : 'no';
    list.append(entry);
  }
  return list;
}

// The card's status: its kind (for colours) and its word.
function statusLabel(view) {
  if (view.gone) return ['VOIDED', 'VOIDED'];
  if (view.ready) return ['READY', 'READY'];
  const status = STATION !== null ? stationStatus(view.items) : view.order.status;
  return [status, STATUS[status]?.word || status];
}

// A station's own state of an order: NEW until one of its items started.
function stationStatus(items) {
  if (items.every((item) => item.status === 'NEW')) return 'NEW';
  return 'IN_PROGRESS';
}

function card(view) {
  const { order } = view;
  const node = element('article', 'card');
  node.dataset.orderId = order.order_id;
  node.dataset.status = order.status;
  node.tabIndex = 0;
  const head = element('header', 'card-head');
  const timing = element('span', 'timing');
  timing.append(element('span', 'mark'), element('span', 'age'));
  const [kind, label] = statusLabel(view);
  const status = element('span', 'order-status', label);
  status.dataset.kind = kind;
  head.append(element('span', 'key'), element('span', 'order-id', `#${order.order_id}`));
  if (order.priority === 'rush') {
    node.classList.add('rush-order');
    head.append(element('span', 'rush', 'RUSH'));
  }
  head.append(status, timing);
  node.append(head);
  const info = infoLine(order);
  if (info) node.append(info);
  if (order.note) node.append(element('p', 'order-note', order.note));
  if (EXPO) node.append(stationProgress(order));
  const items = element('ul', 'items');
  for (const item of view.items) items.append(itemRow(item, view.ready));
  node.append(items);
  if (view.gone) {
    node.classList.add('voided');
    node.append(element('p', 'void-note', `voided: ${view.gone.reason}`));
  } else if (view.ready) {
    const actions = element('div', 'actions');
    const deliver = element('button', 'deliver', 'Deliver');
    const confirm = element('button', 'confirm', `Deliver #${order.order_id} now`);
    const cancel = element('button', 'cancel', 'Cancel');
    for (const button of [deliver, confirm, cancel]) button.type = 'button';
    actions.append(deliver, confirm, cancel);
    node.append(actions);
  }
  return node;
}

// The card of a view, reused while its order has not changed.
function cardFor(view) {
  const signature = JSON.stringify([view.order, view.ready, view.gone?.reason]);
  const id = view.order.order_id;
  const known = cards.get(id);
  if (known && known.signature === signature) return known;
  const entry = {
    id,
    signature,
    node: card(view),
    created: Date.parse(view.order.created_at),
    ready: view.ready,
    gone: Boolean(view.gone),
    height: null,
    width: null,
    mark: '',
    ageLength: 0,
  };
  cards.set(id, entry);
  return entry;
}

// --- laying the cards out in lanes and pages ---

// The two areas of the board, each with its lanes, pages and "+N more".
function area(container, moreId) {
  const measure = element('div', 'measure');
  measure.setAttribute('aria-hidden', 'true');
  container.parentElement.append(measure);
  const more = document.getElementById(moreId);
  const state = { container, measure, more, page: 0, pages: 1, all: [], shown: [], hidden: [] };
  more.addEventListener('click', () => turnPage(state, 1));
  return state;
}

const openArea = area(cardsNode, 'more-open');
const readyArea = area(readyNode, 'more-ready');

function remPx() {
  return parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
}

// entries (in screen order) packed into laneCount lanes, each card into the
// lane that is shortest so far: the lanes, the entries in screen order and
// whether all fit the height.
function pack(entries, laneCount, height, gap) {
  const heights = new Array(laneCount).fill(0);
  const lanes = heights.map(() => []);
  let fits = true;
  for (const entry of entries) {
    let lane = 0;
    for (let i = 1; i < laneCount; ++i) if (heights[i] < heights[lane]) lane = i;
    const top = heights[lane] ? heights[lane] + gap : 0;
    if (top + entry.height > height) fits = false;
    heights[lane] = top + entry.height;
    lanes[lane].push(entry);
  }
  return { lanes, order: entries, fits };
}

// Pages of entries: on each every pinned one first, then as many of rest
// (in order) as fit; null if the pinned ones leave no room for the next of
// rest.
function pagesWith(pins, rest, laneCount, height, gap) {
  if (!rest.length) {
    const page = pack(pins, laneCount, height, gap);
    return page.fits ? [page] : null;
  }
  const pages = [];
  for (let start = 0; start < rest.length;) {
    let page = null;
    let end = start;
    while (end < rest.length) {
      const trial = pack([...pins, ...rest.slice(start, end + 1)], laneCount, height, gap);
      if (!trial.fits) break;
      page = trial;
      end += 1;
    }
    if (!page) {
      if (pins.length) return null;
      // Taller than a whole page: on a page of its own.
      page = pack([rest[start]], laneCount, height, gap);
      end = start + 1;
    }
    pages.push(page);
    start = end;
  }
  return pages;
}

// Pages of the entries, the pinned ones (the late orders) first on each;
// if the pinned ones alone fill the screen, plain pages in screen order.
function paginate(entries, pinned, laneCount, height, gap) {
  if (!entries.length) return [{ lanes: [], order: [], fits: true }];
  const pins = entries.filter((entry) => pinned.has(entry.id));
  const rest = entries.filter((entry) => !pinned.has(entry.id));
  return (pins.length && pagesWith(pins, rest, laneCount, height, gap)) || pagesWith([], entries, laneCount, height, gap);
}

// Cards whose height at this lane width is not known yet are measured
// together (one layout), in the area's own styles.
function measure(state, entries, width) {
  const unknown = entries.filter((entry) => entry.height === null || entry.width !== width);
  if (!unknown.length) return;
  state.measure.style.width = `${width}px`;
  state.measure.replaceChildren(...unknown.map((entry) => entry.node));
  for (const entry of unknown) {
    entry.height = entry.node.offsetHeight;
    entry.width = width;
  }
}

function layOut(state, entries, pinned) {
  const { container, more } = state;
  const gap = parseFloat(getComputedStyle(container).columnGap) || 0;
  const laneCount = Math.max(1, Math.floor((container.clientWidth + gap) / (CARD_MIN_REM * remPx() + gap)));
  const width = Math.floor((container.clientWidth - gap * (laneCount - 1)) / laneCount);
  measure(state, entries, width);
  more.hidden = true;
  let pages = paginate(entries, pinned, laneCount, container.clientHeight, gap);
  if (pages.length > 1) {
    more.hidden = false;
    pages = paginate(entries, pinned, laneCount, container.clientHeight, gap);
  }
  state.pages = pages.length;
  state.page = Math.min(state.page, pages.length - 1);
  const page = pages[state.page];
  const lanes = page.lanes.map((lane) => {
    const node = element('div', 'lane');
    node.append(...lane.map((entry) => entry.node));
    return node;
  });
  container.replaceChildren(...lanes);
  // Measured cards not on this page wait outside the document.
  state.measure.replaceChildren();
  const shown = new Set(page.order);
  state.shown = page.order;
  state.hidden = entries.filter((entry) => !shown.has(entry));
  more.dataset.hidden = String(state.hidden.length);
  more.dataset.page = String(state.page + 1);
  more.dataset.pages = String(state.pages);
}

// The "+N more" line: how many are not shown, the oldest of them, the
// page: "+18 more · oldest 12:31 · 1/3 ▸".
function showMore(state, now) {
  if (state.more.hidden) return;
  const oldest = Math.min(...state.hidden.map((entry) => entry.created));
  state.more.textContent =
    `+${state.hidden.length} more · oldest ${formatAge(now - oldest)} · ${state.page + 1}/${state.pages} ▸`;
}

function turnPage(state, step) {
  if (state.pages < 2) return;
  state.page = (state.page + step + state.pages) % state.pages;
  layOutAll();
}

// The cards shown now, the open page's then the READY page's, in screen order.
function shownEntries() {
  return [...openArea.shown, ...readyArea.shown];
}

// The chosen card keeps the keyboard focus across layouts (a card that is
// measured or redrawn loses it on the way).
function layOutAll(keepFocus = Boolean(document.activeElement?.closest?.('.card'))) {
  const now = feed.now();
  // Marks first: a LATE mark can make a card's head a line taller.
  applyTimes();
  const pinned = new Set(openArea.all.filter((entry) => isLate(entry, now)).map((entry) => entry.id));
  layOut(openArea, openArea.all, pinned);
  if (STATION === null) layOut(readyArea, readyArea.all, new Set());
  else readyArea.shown = [];
  shownIds = shownEntries().filter((entry) => !entry.gone).map((entry) => entry.id);
  shownEntries().forEach((entry) => {
    const index = shownIds.indexOf(entry.id);
    entry.node.querySelector('.key').textContent = index >= 0 && index < 9 ? String(index + 1) : '';
  });
  if (selectedId !== null && !shownIds.includes(selectedId)) selectedId = null;
  noteMoves();
  updateActions();
  showMore(openArea, now);
  showMore(readyArea, now);
  if (keepFocus && selectedId !== null) cards.get(selectedId)?.node.focus({ preventScroll: true });
}

// Which shown cards moved since the last layout (or are new on the
// screen): those ignore taps for a moment.
function noteMoves() {
  const now = performance.now();
  const seen = new Map();
  for (const entry of shownEntries()) {
    const box = entry.node.getBoundingClientRect();
    const at = `${Math.round(box.left)},${Math.round(box.top)}`;
    if (settled && positions.get(entry.id) !== at) movedAt.set(entry.id, now);
    seen.set(entry.id, at);
  }
  positions = seen;
  if (feed.state === 'connected') settled = true;
  showMoving();
}

function movedRecently(id) {
  const at = movedAt.get(id);
  return at !== undefined && performance.now() - at < MOVED_MS;
}

function showMoving() {
  clearTimeout(movingTimer);
  movingTimer = null;
  const now = performance.now();
  let next = Infinity;
  for (const [id, at] of movedAt) {
    if (now - at >= MOVED_MS) movedAt.delete(id);
    else next = Math.min(next, at + MOVED_MS - now);
  }
  for (const entry of cards.values()) entry.node.classList.toggle('moving', movedRecently(entry.id));
  if (next !== Infinity) movingTimer = setTimeout(showMoving, next + 5);
}

// --- rendering ---

function allDay(views) {
  const counts = new Map();
  for (const view of views) {
    for (const item of view.items) {
      if (item.status !== 'DONE') counts.set(item.description, (counts.get(item.description) || 0) + item.quantity);
    }
  }
  return [...counts].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

// Every order this screen shows, the voided ones still marked, in screen order.
function views() {
  const orders = feed.byUrgency().map((order) => viewOf(order, null));
  for (const { order, reason } of voided.values()) {
    if (!feed.orders.has(order.order_id)) orders.push(viewOf(order, { reason }));
  }
  return orders
    .filter((view) => view !== null)
    .sort((a, b) => rushRank(a.order) - rushRank(b.order) || a.order.order_id - b.order.order_id);
}

function render() {
  const all = views();
  const live = all.filter((view) => !view.gone);
  const shownIdsNow = new Set(all.map((view) => view.order.order_id));
  for (const id of [...cards.keys()]) {
    if (!shownIdsNow.has(id)) cards.delete(id);
  }
  const hadFocus = Boolean(document.activeElement?.closest?.('.card'));
  openArea.all = all.filter((view) => !view.ready).map(cardFor);
  readyArea.all = all.filter((view) => view.ready).map(cardFor);
  if (confirmingId !== null && feed.orders.get(confirmingId)?.status !== 'DONE') confirmingId = null;
  document.body.classList.toggle('no-orders', openArea.all.length === 0);
  document.body.classList.toggle('none-ready', readyArea.all.length === 0);
  layOutAll(hadFocus);

  const open = live.filter((view) => !view.ready);
  const byStatus = (status) => open.filter((view) => (STATION !== null ? stationStatus(view.items) : view.order.status) === status).length;
  countsNode.textContent = STATION !== null
    ? `open ${open.length}  ·  new ${byStatus('NEW')}  ·  in progress ${byStatus('IN_PROGRESS')}`
    : `open ${live.length}  ·  new ${byStatus('NEW')}  ·  in progress ${byStatus('IN_PROGRESS')}  ·  ready ${live.length - open.length}`;
  allDayNode.replaceChildren(
    ...allDay(live).map(([description, count]) => {
      const entry = element('li', 'all-day-entry');
      entry.append(element('span', 'all-day-count', count), element('span', 'all-day-name', description));
      return entry;
    }),
  );
  updateStationChoice();
}

function isLate(entry, now) {
  return !entry.ready && !entry.gone && (now - entry.created) / 60000 >= LATE_MINUTES;
}

// Ages, marks and the "+N more" lines; true if a card's head changed in a
// way that may change its height (then it is measured again and the
// layout redone).
function applyTimes() {
  const now = feed.now();
  let changed = false;
  for (const entry of cards.values()) {
    const age = now - entry.created;
    const minutes = age / 60000;
    // A ready order is the counter's business now: its age only.
    const late = isLate(entry, now);
    const warn = !entry.ready && !entry.gone && !late && minutes >= WARN_MINUTES;
    const text = formatAge(age);
    const mark = late ? 'LATE' : warn ? `${WARN_MINUTES}+ MIN` : '';
    const { node } = entry;
    node.querySelector('.age').textContent = text;
    node.classList.toggle('late', late);
    node.classList.toggle('warn', warn);
    node.querySelector('.mark').textContent = mark;
    if (entry.height !== null && (mark !== entry.mark || text.length !== entry.ageLength)) {
      entry.height = null;
      changed = true;
    }
    entry.mark = mark;
    entry.ageLength = text.length;
  }
  showMore(openArea, now);
  showMore(readyArea, now);
  clockNode.textContent = new Date(now).toLocaleTimeString([], {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  });
  return changed;
}

// Every second: ages; a card that turned late is pinned from now on.
function tick() {
  const now = feed.now();
  const lateNow = openArea.all.filter((entry) => isLate(entry, now)).length;
  if (applyTimes() || lateNow !== tick.late) layOutAll();
  tick.late = lateNow;
}

function announce(text) {
  announceNode.textContent = text;
}

function onFeedEvent(name, data, before) {
  if (name === 'order') {
    const view = viewOf(data, null);
    if (!view) return;
    chime.play();
    announce(`New order ${data.order_id}${data.priority === 'rush' ? ', rush' : ''}${data.customer ? ` for ${data.customer}` : ''}`);
  } else if (name === 'recall') {
    announce(`Order ${data.order_id} recalled`);
    refreshRecent();
  } else if (name === 'void') {
    if (before) {
      voided.set(data.order_id, { order: before, reason: data.reason });
      setTimeout(() => {
        voided.delete(data.order_id);
        render();
      }, VOIDED_SHOW_MS);
    }
    announce(`Order ${data.order_id} voided`);
  } else if (name === 'order_status' && data.status === 'DELIVERED') {
    refreshRecent();
  }
}

// --- acting ---

// Who may act now: a logged-in person while the stream is live.
function canAct() {
  return session.user !== null && feed.state === 'connected';
}

// Why a tap changed nothing, or null if it may act.
function whyNot() {
  if (session.user === null) return 'Log in to change orders ("Log in", top right)';
  if (feed.state !== 'connected') return 'Not connected to the server: changes wait until the board is live again';
  return null;
}

// Selection, confirm step and enabled state onto the (possibly new) nodes.
function updateActions() {
  const active = canAct();
  document.body.classList.toggle('can-bump', active);
  if (!active) confirmingId = null;
  for (const entry of cards.values()) {
    const { node, id } = entry;
    node.classList.toggle('selected', id === selectedId);
    node.classList.toggle('confirming', id === confirmingId);
    for (const button of node.querySelectorAll('button')) button.disabled = !active;
  }
  updateTools();
  for (const button of document.querySelectorAll('.recall')) button.disabled = !active;
}

function select(id, focus = true) {
  selectedId = id;
  if (confirmingId !== id) confirmingId = null;
  updateActions();
  if (focus) cards.get(id)?.node.focus({ preventScroll: true });
}

const NEXT = { NEW: 'IN_PROGRESS', IN_PROGRESS: 'DONE' };
const BACK = { IN_PROGRESS: 'NEW', DONE: 'IN_PROGRESS' };

// The item's one step forward; with a correction (undo) one step back.
async function step(orderId, itemId, status, correction = false) {
  const body = correction ? { status, correction: true } : { status };
  return session.post(`/api/orders/${orderId}/items/${itemId}/status`, body);
}

async function bump(orderId, itemId) {
  const order = feed.orders.get(orderId);
  const item = order?.items.find((i) => i.item_id === itemId);
  if (!canAct() || !item) return;
  const next = NEXT[item.status];
  if (!next) {
    answer(`#${orderId}: ${item.description} is done already`, false);
    return;
  }
  const key = `${orderId}/${itemId}`;
  if (busy.has(key)) return;
  busy.add(key);
  const result = await step(orderId, itemId, next);
  busy.delete(key);
  answer(result.ok ? `#${orderId}: ${item.description} ${STATUS[next].word}` : result.body.error, result.ok);
  if (result.ok) {
    offerUndo(`#${orderId} ${item.description}`, () => step(orderId, itemId, BACK[next], true));
  }
}

// The next item of a card: its first on this screen that is not done.
function bumpNext(orderId) {
  const order = feed.orders.get(orderId);
  const view = order && viewOf(order, null);
  const item = view?.items.find((i) => i.status !== 'DONE');
  if (item) bump(orderId, item.item_id);
}

function askDelivery(orderId) {
  if (!canAct() || feed.orders.get(orderId)?.status !== 'DONE') return;
  confirmingId = orderId;
  updateActions();
}

async function deliver(orderId) {
  if (!canAct() || confirmingId !== orderId || busy.has(orderId)) return;
  busy.add(orderId);
  const result = await session.post(`/api/orders/${orderId}/status`, { status: 'DELIVERED' });
  busy.delete(orderId);
  confirmingId = null;
  updateActions();
  answer(result.ok ? `#${orderId} delivered` : result.body.error, result.ok);
  if (result.ok) offerUndo(`#${orderId} delivered`, () => recall(orderId));
}

function recall(orderId) {
  return session.post(`/api/orders/${orderId}/recall`, {});
}

// The expo marks an order ready: every item not done yet is done, each by
// its steps; undo takes each back to where it was.
async function markReady(orderId) {
  const order = feed.orders.get(orderId);
  if (!canAct() || !order || order.status === 'DONE' || busy.has(orderId)) return;
  busy.add(orderId);
  const before = order.items.map((item) => [item.item_id, item.status]);
  let result = { ok: true };
  for (const [itemId, status] of before) {
    if (status === 'NEW' && result.ok) result = await step(orderId, itemId, 'IN_PROGRESS');
    if (status !== 'DONE' && result.ok) result = await step(orderId, itemId, 'DONE');
  }
  busy.delete(orderId);
  answer(result.ok ? `#${orderId} ready` : result.body.error, result.ok);
  if (result.ok) offerUndo(`#${orderId} ready`, async () => {
    let back = { ok: true };
    for (const [itemId, status] of before) {
      if (status !== 'DONE' && back.ok) back = await step(orderId, itemId, 'IN_PROGRESS', true);
      if (status === 'NEW' && back.ok) back = await step(orderId, itemId, 'NEW', true);
    }
    return back;
  });
}

function cancelDelivery() {
  confirmingId = null;
  updateActions();
}

// --- undo ---

function offerUndo(what, takeBack) {
  clearTimeout(undoable?.timer);
  undoable = { what, takeBack, timer: setTimeout(dropUndo, UNDO_MS) };
  undoButton.textContent = `Undo ${what} (U)`;
  undoButton.hidden = false;
}

function dropUndo() {
  clearTimeout(undoable?.timer);
  undoable = null;
  undoButton.hidden = true;
}

async function undo() {
  if (!undoable) return;
  const reason = whyNot();
  if (reason) {
    answer(reason, false);
    return;
  }
  const { what, takeBack } = undoable;
  dropUndo();
  const result = await takeBack();
  answer(result.ok ? `undone: ${what}` : result.body.error, result.ok);
}

undoButton.addEventListener('click', undo);

// --- the selected card's tools: void, and on the expo, ready ---

const tools = document.createElement('span');
tools.className = 'tools';
tools.hidden = true;
const toolsLabel = element('span', 'tools-label');
const voidOpen = element('button', 'void-open', 'Void…');
const readyButton = element('button', 'mark-ready', 'Ready');
voidOpen.type = 'button';
readyButton.type = 'button';
const printAgain = printButton();
tools.append(toolsLabel, voidOpen, printAgain);
if (EXPO) tools.append(readyButton);
undoButton.after(tools);

const voidForm = buildVoidForm();

function buildVoidForm() {
  const form = element('form', 'void-form');
  form.id = 'void-form';
  form.hidden = true;
  const title = element('h2', 'void-title');
  const reason = element('input', 'void-reason');
  reason.id = 'void-reason';
  reason.required = true;
  reason.maxLength = 100;
  reason.placeholder = 'reason';
  reason.setAttribute('aria-label', 'reason');
  const quick = element('div', 'void-quick');
  for (const text of ['rung in twice', 'customer left', 'wrong order']) {
    const button = element('button', 'void-quick-reason', text);
    button.type = 'button';
    button.addEventListener('click', () => {
      reason.value = text;
      reason.focus();
    });
    quick.append(button);
  }
  const confirm = element('button', 'void-confirm', 'Void');
  confirm.type = 'submit';
  const cancel = element('button', 'void-cancel', 'Cancel');
  cancel.type = 'button';
  cancel.addEventListener('click', closeVoid);
  form.append(title, quick, reason, confirm, cancel);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    voidOrder(Number(form.dataset.voiding), reason.value.trim());
  });
  form.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeVoid();
  });
  document.body.append(form);
  return { form, title, reason, confirm };
}

function updateTools() {
  const order = selectedId === null ? null : feed.orders.get(selectedId);
  tools.hidden = !order || STATION !== null || !canAct();
  if (tools.hidden) return;
  toolsLabel.textContent = `#${order.order_id}`;
  readyButton.hidden = order.status === 'DONE';
}

function openVoid(orderId) {
  const reason = whyNot();
  if (reason) {
    answer(reason, false);
    return;
  }
  if (STATION !== null || !feed.orders.has(orderId)) return;
  voidForm.form.dataset.voiding = orderId;
  voidForm.title.textContent = `Void #${orderId}`;
  voidForm.confirm.textContent = `Void #${orderId}`;
  voidForm.reason.value = '';
  voidForm.form.hidden = false;
  voidForm.reason.focus();
}

function closeVoid() {
  voidForm.form.hidden = true;
  if (selectedId !== null) cards.get(selectedId)?.node.focus({ preventScroll: true });
}

async function voidOrder(orderId, reason) {
  if (!canAct() || busy.has(`void/${orderId}`)) return;
  busy.add(`void/${orderId}`);
  const result = await session.post(`/api/orders/${orderId}/void`, { reason });
  busy.delete(`void/${orderId}`);
  answer(result.ok ? `#${orderId} voided: ${reason}` : result.body.error, result.ok);
  if (result.ok) closeVoid();
}

voidOpen.addEventListener('click', () => selectedId !== null && openVoid(selectedId));
readyButton.addEventListener('click', () => selectedId !== null && markReady(selectedId));
printAgain.addEventListener('click', () => selectedId !== null && canAct() && printOrder(session, selectedId, answer));

// --- recently delivered, and recall ---

const recentPanel = document.getElementById('recent');
const recentOpen = document.getElementById('recent-open');
const recentList = document.getElementById('recent-list');
const recentNote = document.getElementById('recent-note');

function recentEntry(order) {
  const entry = element('li', 'recent-order');
  entry.dataset.orderId = order.order_id;
  const what = order.items.map((item) => `${item.quantity}× ${item.description}`).join(', ');
  const text = element('span', 'recent-text');
  text.append(
    element('span', 'recent-id', `#${order.order_id}`),
    element('span', 'recent-when', `delivered ${formatAge(feed.now() - Date.parse(order.delivered_at))} ago`),
    element('span', 'recent-items', what),
  );
  const button = element('button', 'recall', 'Recall');
  button.type = 'button';
  button.disabled = !canAct();
  button.addEventListener('click', async () => {
    const reason = whyNot();
    if (reason) {
      answer(reason, false);
      return;
    }
    const result = await recall(order.order_id);
    answer(result.ok ? `#${order.order_id} recalled` : result.body.error, result.ok);
    refreshRecent();
  });
  entry.append(text, button);
  return entry;
}

async function refreshRecent() {
  if (recentPanel.hidden) return;
  let orders;
  try {
    const response = await fetch('/api/orders/recent', { cache: 'no-store' });
    if (!response.ok) throw new Error(`status ${response.status}`);
    orders = (await response.json()).orders;
  } catch (error) {
    recentNote.textContent = 'the list could not be loaded';
    return;
  }
  recentNote.textContent = orders.length ? '' : 'none';
  recentList.replaceChildren(...orders.slice(0, 20).map(recentEntry));
}

function toggleRecent(open = recentPanel.hidden) {
  recentPanel.hidden = !open;
  recentOpen.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) refreshRecent();
}

recentOpen.addEventListener('click', () => toggleRecent());
document.getElementById('recent-close').addEventListener('click', () => toggleRecent(false));
if (STATION !== null) recentOpen.hidden = true;

// --- the screen chooser: the whole kitchen, the expo, or one station ---

const stationChoice = document.getElementById('station-choice');
let stationOptions = '';

function updateStationChoice() {
  const stations = new Set(STATION !== null ? [STATION] : []);
  for (const order of feed.orders.values()) for (const item of order.items) if (item.station) stations.add(item.station);
  const names = [...stations].sort();
  const signature = names.join(' ');
  if (signature === stationOptions) return;
  stationOptions = signature;
  const option = (value, text) => {
    const node = element('option', '', text);
    node.value = value;
    return node;
  };
  stationChoice.replaceChildren(option('', 'whole kitchen'), option('/expo', 'expo'),
    ...names.map((name) => option(name, `station ${name}`)));
  stationChoice.value = EXPO ? '/expo' : STATION || '';
}

stationChoice.addEventListener('change', () => {
  const value = stationChoice.value;
  window.location.assign(value === '/expo' ? '/expo' : `/?station=${encodeURIComponent(value)}`);
});

// --- taps and keys ---

function onBoardClick(event) {
  const node = event.target.closest('.card');
  if (!node || node.classList.contains('voided')) return;
  const orderId = Number(node.dataset.orderId);
  // The finger aimed at what was here before the card moved.
  if (movedRecently(orderId)) {
    answer(`#${orderId} just moved: tap again`, false);
    return;
  }
  select(orderId);
  const reason = whyNot();
  const row = event.target.closest('.item');
  const wantsChange = event.target.closest('button') || (row && !node.closest('.ready-area'));
  if (wantsChange && reason) {
    answer(reason, false);
    return;
  }
  if (event.target.closest('.deliver')) askDelivery(orderId);
  else if (event.target.closest('.confirm')) deliver(orderId);
  else if (event.target.closest('.cancel')) cancelDelivery();
  else if (row && !node.closest('.ready-area')) bump(orderId, Number(row.dataset.itemId));
}

function onKey(event) {
  if (event.target.closest('input, textarea, select, form') || event.altKey || event.ctrlKey || event.metaKey) return;
  const key = event.key;
  // A focused button takes its own Enter and Space.
  if ((key === 'Enter' || key === ' ') && event.target.closest('button')) return;
  const ids = shownIds;
  const at = ids.indexOf(selectedId);
  if (key === 'ArrowRight' || key === 'ArrowDown') {
    if (ids.length) select(ids[at < 0 ? 0 : Math.min(at + 1, ids.length - 1)]);
  } else if (key === 'ArrowLeft' || key === 'ArrowUp') {
    if (ids.length) select(ids[at < 0 ? 0 : Math.max(at - 1, 0)]);
  } else if (/^[1-9]$/.test(key)) {
    const n = Number(key) - 1;
    if (n < ids.length) select(ids[n]);
  } else if (key === 'Enter' || key === ' ') {
    if (selectedId === null) return;
    const reason = whyNot();
    if (reason) {
      answer(reason, false);
    } else {
      const order = feed.orders.get(selectedId);
      if (confirmingId === selectedId) deliver(selectedId);
      else if (order?.status === 'DONE' && STATION === null) askDelivery(selectedId);
      else bumpNext(selectedId);
    }
  } else if (key === 'd' || key === 'D') {
    if (selectedId !== null) askDelivery(selectedId);
  } else if (key === 'v' || key === 'V') {
    if (selectedId !== null) openVoid(selectedId);
  } else if ((key === 'r' || key === 'R') && EXPO) {
    if (selectedId !== null) markReady(selectedId);
  } else if (key === 'u' || key === 'U') {
    undo();
  } else if (key === 'PageDown' || key === 'PageUp') {
    const direction = key === 'PageDown' ? 1 : -1;
    for (const state of [openArea, readyArea]) {
      if (state.pages > 1) state.page = (state.page + direction + state.pages) % state.pages;
    }
    layOutAll();
  } else if (key === 'Escape') {
    cancelDelivery();
    toggleRecent(false);
  } else {
    return;
  }
  event.preventDefault();
}

// Tab onto a card chooses it, as a tap on it would.
function onFocus(event) {
  const node = event.target.closest?.('.card');
  if (!node || node.classList.contains('voided') || event.target !== node) return;
  const id = Number(node.dataset.orderId);
  if (id !== selectedId) select(id, false);
}

let resizeFrame = null;
window.addEventListener('resize', () => {
  if (resizeFrame !== null) return;
  resizeFrame = requestAnimationFrame(() => {
    resizeFrame = null;
    layOutAll();
  });
});

document.querySelector('.board').addEventListener('click', onBoardClick);
document.querySelector('.board').addEventListener('focusin', onFocus);
document.addEventListener('keydown', onKey);

if (EXPO) {
  document.body.classList.add('expo');
  document.getElementById('title').textContent = 'Expo';
  document.title = 'orderboard · expo';
} else if (STATION !== null) {
  document.body.classList.add('station-screen');
  document.body.dataset.station = STATION;
  document.getElementById('title').textContent = `Station ${STATION}`;
  document.title = `orderboard · ${STATION}`;
}
document.getElementById('thresholds').textContent = `warn ${WARN_MINUTES} min · late ${LATE_MINUTES} min`;
showConnection(connectionNode, feed.state);
render();
setInterval(tick, 1000);
feed.start();
session.refresh();
printers.refresh();
