'use strict';
// The counter screen: which orders are being prepared and which are ready
// to collect. A number moves to Ready when its order is DONE and leaves
// when it is delivered. Logged in, the counter also enters new orders.

const preparingNode = document.getElementById('preparing');
const readyNode = document.getElementById('ready');
const connectionNode = document.getElementById('connection');

function number(order) {
  const node = element('li', 'number', order.order_id);
  node.dataset.orderId = order.order_id;
  return node;
}

function render(feed) {
  const orders = feed.sorted();
  preparingNode.replaceChildren(...orders.filter((order) => order.status !== 'DONE').map(number));
  // The latest ready order on top, where people look first.
  readyNode.replaceChildren(
    ...orders
      .filter((order) => order.status === 'DONE')
      .sort((a, b) => Date.parse(b.updated_at) - Date.parse(a.updated_at) || b.order_id - a.order_id)
      .map(number),
  );
}

const answer = answerLine();
const chime = new Chime(document.getElementById('sound'));
const form = document.getElementById('new-order');
const itemsNode = document.getElementById('new-items');

const feed = new EventFeed({
  onChange: render,
  onState: (state) => {
    showConnection(connectionNode, state);
    updateForm();
  },
  onEvent: (name, data) => {
    if (name === 'order_status' && data.status === 'DONE') chime.play();
  },
});
const session = new Session((user) => {
  showSession(user);
  updateForm();
});
const showSession = wireSessionControls(session, answer);

// One row of the new-order form: description and quantity; the item ids
// are the rows' numbers.
function itemRow() {
  const row = element('li', 'new-item');
  const description = element('input', 'new-description');
  description.placeholder = 'item';
  description.setAttribute('aria-label', 'item');
  description.required = true;
  const quantity = element('input', 'new-quantity');
  quantity.type = 'number';
  quantity.min = '1';
  quantity.value = '1';
  quantity.required = true;
  quantity.setAttribute('aria-label', 'quantity');
  row.append(description, quantity);
  return row;
}

function resetForm() {
  itemsNode.replaceChildren(itemRow());
}

function updateForm() {
  form.hidden = session.user === null;
  const active = session.user !== null && feed.state === 'connected';
  for (const control of form.querySelectorAll('button, input')) control.disabled = !active;
}

document.getElementById('add-item').addEventListener('click', () => {
  itemsNode.append(itemRow());
  itemsNode.lastChild.querySelector('input').focus();
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const items = [...itemsNode.querySelectorAll('.new-item')].map((row, index) => ({
    item_id: index + 1,
    description: row.querySelector('.new-description').value.trim(),
    quantity: Number(row.querySelector('.new-quantity').value),
  }));
  const result = await session.post('/api/orders', { items });
  if (result.ok) {
    answer(`Created order ${result.body.order_id}`, true);
    resetForm();
  } else {
    answer(result.body.error, false);
  }
});

resetForm();
updateForm();
showConnection(connectionNode, feed.state);
feed.start();
session.refresh();
