'use strict';
// The kitchen board: one card per open order, oldest first; DONE orders in
// the READY area; the all-day counts of what is still to make.

const WARN_MINUTES = minutesParameter('warn', 10);
const LATE_MINUTES = Math.max(minutesParameter('late', 20), WARN_MINUTES);

const cardsNode = document.getElementById('cards');
const readyNode = document.getElementById('ready');
const allDayNode = document.getElementById('all-day');
const countsNode = document.getElementById('counts');
const connectionNode = document.getElementById('connection');
const clockNode = document.getElementById('clock');
const feed = new EventFeed({ onChange: render, onState: (state) => showConnection(connectionNode, state) });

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
  cardsNode.replaceChildren(...open.map(cardFor));
  readyNode.replaceChildren(...ready.map(cardFor));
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

document.getElementById('thresholds').textContent = `warn ${WARN_MINUTES} min · late ${LATE_MINUTES} min`;
showConnection(connectionNode, feed.state);
render();
setInterval(tick, 1000);
feed.start();
