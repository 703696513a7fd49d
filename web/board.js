'use strict';
// The kitchen board: one card per open order, oldest first; DONE orders in
// the READY area; the all-day counts of what is still to make. Logged in, a
// cook bumps: a tap on an item moves it one step, a READY card's deliver
// button (and its confirm) delivers; from the keyboard (a bump bar is one),
// arrows or 1-9 choose a card, Enter or Space moves its next item, D (or
// Enter on a READY card) asks to deliver and Enter confirms, Esc cancels.

const WARN_MINUTES = minutesParameter('warn', 10);
const LATE_MINUTES = Math.max(minutesParameter('late', 20), WARN_MINUTES);

const cardsNode = document.getElementById('cards');
const readyNode = document.getElementById('ready');
const allDayNode = document.getElementById('all-day');
const countsNode = document.getElementById('counts');
const connectionNode = document.getElementById('connection');
const clockNode = document.getElementById('clock');
const answer = answerLine();
const chime = new Chime(document.getElementById('sound'));
const feed = new EventFeed({
  onChange: render,
  onState: (state) => {
    showConnection(connectionNode, state);
    updateActions();
  },
  onEvent: (name) => {
    if (name === 'order') chime.play();
  },
});
const session = new Session((user) => {
  showSession(user);
  updateActions();
});
const showSession = wireSessionControls(session, answer);

// The chosen card (by order id) and the READY card waiting for its confirm.
let selectedId = null;
let confirmingId = null;
// Items and orders with a request under way, so a double tap is one step.
const busy = new Set();

// Card elements by order id, kept while their order is unchanged, so that
// a change redraws only its own card.
const cards = new Map();

function itemRow(item) {
  const status = STATUS[item.status] || { glyph: '?', word: item.status };
  const row = element('li', 'item');
  row.dataset.itemId = item.item_id;
  row.dataset.status = item.status;
  row.append(
    element('span', 'glyph', status.glyph),
    element('span', 'quantity', `${item.quantity}×`),
    element('span', 'description', item.description),
    element('span', 'word', status.word),
  );
  return row;
}

function card(order) {
  const node = element('article', 'card');
  node.dataset.orderId = order.order_id;
  node.dataset.status = order.status;
  const head = element('header', 'card-head');
  const timing = element('span', 'timing');
  timing.append(element('span', 'mark'), element('span', 'age'));
  head.append(
    element('span', 'order-id', `#${order.order_id}`),
    element('span', 'order-status', order.status === 'DONE' ? 'READY' : STATUS[order.status]?.word || order.status),
    timing,
  );
  const items = element('ul', 'items');
  for (const item of order.items) items.append(itemRow(item));
  node.append(head, items);
  node.tabIndex = -1;
  if (order.status === 'DONE') {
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

// The card of order, reused while the order has not changed.
function cardFor(order) {
  const signature = JSON.stringify(order);
  const known = cards.get(order.order_id);
  if (known && known.signature === signature) return known.node;
  const node = card(order);
  cards.set(order.order_id, {
    signature,
    node,
    created: Date.parse(order.created_at),
    ready: order.status === 'DONE',
  });
  return node;
}

function allDay(orders) {
  const counts = new Map();
  for (const order of orders) {
    for (const item of order.items) {
      if (item.status !== 'DONE') counts.set(item.description, (counts.get(item.description) || 0) + item.quantity);
    }
  }
  return [...counts].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

function render() {
  const orders = feed.sorted();
  const open = orders.filter((order) => order.status !== 'DONE');
  const ready = orders.filter((order) => order.status === 'DONE');
  for (const id of [...cards.keys()]) {
    if (!feed.orders.has(id)) cards.delete(id);
  }
  const hadFocus = Boolean(document.activeElement?.closest?.('.card'));
  cardsNode.replaceChildren(...open.map(cardFor));
  readyNode.replaceChildren(...ready.map(cardFor));
  if (selectedId !== null && !feed.orders.has(selectedId)) selectedId = null;
  if (confirmingId !== null && feed.orders.get(confirmingId)?.status !== 'DONE') confirmingId = null;
  updateActions(hadFocus);
  document.body.classList.toggle('no-orders', open.length === 0);
  document.body.classList.toggle('none-ready', ready.length === 0);

  const byStatus = (status) => orders.filter((order) => order.status === status).length;
  countsNode.textContent =
    `open ${orders.length}  ·  new ${byStatus('NEW')}  ·  in progress ${byStatus('IN_PROGRESS')}  ·  ready ${ready.length}`;
  allDayNode.replaceChildren(
    ...allDay(orders).map(([description, count]) => {
      const entry = element('li', 'all-day-entry');
      entry.append(element('span', 'all-day-count', count), element('span', 'all-day-name', description));
      return entry;
    }),
  );
  tick();
}

// Ages and their marks, every second and after every change.
function tick() {
  const now = feed.now();
  for (const { node, created, ready } of cards.values()) {
    const age = now - created;
    const minutes = age / 60000;
    // A ready order is the counter's business now: its age only.
    const late = !ready && minutes >= LATE_MINUTES;
    const warn = !ready && !late && minutes >= WARN_MINUTES;
    node.querySelector('.age').textContent = formatAge(age);
    node.classList.toggle('late', late);
    node.classList.toggle('warn', warn);
    node.querySelector('.mark').textContent = late ? 'LATE' : warn ? `${WARN_MINUTES}+ MIN` : '';
  }
  clockNode.textContent = new Date(now).toLocaleTimeString([], {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  });
}

// Who may act now: a logged-in person while the stream is live.
function canAct() {
  return session.user !== null && feed.state === 'connected';
}

// The cards in screen order: the open ones, then the READY area.
function cardNodes() {
  return [...cardsNode.querySelectorAll('.card'), ...readyNode.querySelectorAll('.card')];
}

// Selection, confirm step and enabled state onto the (possibly new) nodes;
// the chosen card keeps the keyboard focus across redraws.
function updateActions(keepFocus = false) {
  const active = canAct();
  document.body.classList.toggle('can-bump', active);
  if (!active) confirmingId = null;
  for (const node of cardNodes()) {
    const id = Number(node.dataset.orderId);
    node.classList.toggle('selected', id === selectedId);
    node.classList.toggle('confirming', id === confirmingId);
    for (const button of node.querySelectorAll('button')) button.disabled = !active;
    if (id === selectedId && keepFocus) node.focus();
  }
}

function select(id) {
  selectedId = id;
  if (confirmingId !== id) confirmingId = null;
  updateActions();
  cardNodes().find((node) => Number(node.dataset.orderId) === id)?.focus();
}

const NEXT = { NEW: 'IN_PROGRESS', IN_PROGRESS: 'DONE' };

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
  const result = await session.post(`/api/orders/${orderId}/items/${itemId}/status`, { status: next });
  busy.delete(key);
  answer(result.ok ? `#${orderId}: ${item.description} ${STATUS[next].word}` : result.body.error, result.ok);
}

// The next item of a card: its first that is not done.
function bumpNext(orderId) {
  const item = feed.orders.get(orderId)?.items.find((i) => i.status !== 'DONE');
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
}

function cancelDelivery() {
  confirmingId = null;
  updateActions();
}

function onBoardClick(event) {
  const node = event.target.closest('.card');
  if (!node) return;
  const orderId = Number(node.dataset.orderId);
  select(orderId);
  if (event.target.closest('.deliver')) askDelivery(orderId);
  else if (event.target.closest('.confirm')) deliver(orderId);
  else if (event.target.closest('.cancel')) cancelDelivery();
  else {
    const row = event.target.closest('.item');
    if (row && !node.closest('.ready-area')) bump(orderId, Number(row.dataset.itemId));
  }
}

function onKey(event) {
  if (event.target.closest('input, textarea, select, form') || event.altKey || event.ctrlKey || event.metaKey) return;
  const nodes = cardNodes();
  const ids = nodes.map((node) => Number(node.dataset.orderId));
  const at = ids.indexOf(selectedId);
  const key = event.key;
  if (key === 'ArrowRight' || key === 'ArrowDown') {
    if (ids.length) select(ids[at < 0 ? 0 : Math.min(at + 1, ids.length - 1)]);
  } else if (key === 'ArrowLeft' || key === 'ArrowUp') {
    if (ids.length) select(ids[at < 0 ? 0 : Math.max(at - 1, 0)]);
  } else if (/^[1-9]$/.test(key)) {
    const n = Number(key) - 1;
    if (n < ids.length) select(ids[n]);
  } else if (key === 'Enter' || key === ' ') {
    if (selectedId === null) return;
    const order = feed.orders.get(selectedId);
    if (confirmingId === selectedId) deliver(selectedId);
    else if (order?.status === 'DONE') askDelivery(selectedId);
    else bumpNext(selectedId);
  } else if (key === 'd' || key === 'D') {
    if (selectedId !== null) askDelivery(selectedId);
  } else if (key === 'Escape') {
    cancelDelivery();
  } else {
    return;
  }
  event.preventDefault();
}

document.querySelector('.board').addEventListener('click', onBoardClick);
document.addEventListener('keydown', onKey);

document.getElementById('thresholds').textContent = `warn ${WARN_MINUTES} min · late ${LATE_MINUTES} min`;
showConnection(connectionNode, feed.state);
render();
setInterval(tick, 1000);
feed.start();
session.refresh();
