'use strict';
// The counter screen: which orders are being prepared and which are ready
// to collect, with the customer's name where the order has one. A number
// moves to Ready when its order is DONE and leaves when it is delivered.
// Every number is shown: they shrink to fit, down to a size still read
// across the room, and past that "+N more" counts the rest. The customer
// screen (/counter) has nothing to press; the staff's view
// (/counter?staff) adds the login, the sound switch and the new-order form.

const STAFF = new URLSearchParams(window.location.search).has('staff');
// The numbers' largest and smallest sizes, in rem.
const LARGEST = { preparing: 4.5, ready: 5.5 };
const SMALLEST = 1.75;

const preparingNode = document.getElementById('preparing');
const readyNode = document.getElementById('ready');
const connectionNode = document.getElementById('connection');
const announceNode = document.getElementById('announce');

function number(order) {
  const node = element('li', 'number');
  node.dataset.orderId = order.order_id;
  node.append(element('span', 'number-id', order.order_id));
  if (order.customer) node.append(element('span', 'customer', order.customer));
  return node;
}

function overflows(list) {
  return list.scrollHeight > list.clientHeight + 1 || list.scrollWidth > list.clientWidth + 1;
}

// The numbers of orders in list at the largest size that fits; at the
// smallest, as many as fit and "+N more" for the rest.
function fit(list, orders, largest) {
  const numbers = orders.map(number);
  const size = (rem) => list.style.setProperty('--number-size', `${rem}rem`);
  list.replaceChildren(...numbers);
  list.dataset.hidden = '0';
  size(largest);
  if (!overflows(list)) return;
  size(SMALLEST);
  if (!overflows(list)) {
    let low = SMALLEST;
    let high = largest;
    for (let i = 0; i < 7; ++i) {
      const middle = (low + high) / 2;
      size(middle);
      if (overflows(list)) high = middle;
      else low = middle;
    }
    size(low);
    return;
  }
  // The most numbers that fit beside their "+N more".
  const withMore = (count) => {
    const more = element('li', 'more-numbers', `+${numbers.length - count} more`);
    list.replaceChildren(...numbers.slice(0, count), more);
    return !overflows(list);
  };
  let low = 0;
  let high = numbers.length - 1;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (withMore(middle)) low = middle;
    else high = middle - 1;
  }
  withMore(low);
  list.dataset.hidden = String(numbers.length - low);
}

function render() {
  const orders = feed.sorted();
  fit(preparingNode, orders.filter((order) => order.status !== 'DONE'), LARGEST.preparing);
  // The latest ready order on top, where people look first.
  fit(
    readyNode,
    orders
      .filter((order) => order.status === 'DONE')
      .sort((a, b) => Date.parse(b.updated_at) - Date.parse(a.updated_at) || b.order_id - a.order_id),
    LARGEST.ready,
  );
}

const chime = new Chime(STAFF ? document.getElementById('sound') : null, 'sound.counter');

const feed = new EventFeed({
  onChange: render,
  onState: (state) => {
    showConnection(connectionNode, state);
    updateForm();
  },
  onEvent: (name, data, before) => {
    if (name === 'order_status' && data.status === 'DONE') {
      chime.play();
      const customer = before?.customer ? ` for ${before.customer}` : '';
      announceNode.textContent = `Order ${data.order_id}${customer} is ready`;
    }
  },
});

let resizeFrame = null;
window.addEventListener('resize', () => {
  if (resizeFrame !== null) return;
  resizeFrame = requestAnimationFrame(() => {
    resizeFrame = null;
    render();
  });
});

// --- the staff's view: login, sound, new orders ---

const form = document.getElementById('new-order');
const itemsNode = document.getElementById('new-items');
const session = STAFF ? new Session(() => updateForm()) : null;
const answer = STAFF ? answerLine() : null;
const showSession = STAFF ? wireSessionControls(session, answer) : null;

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
  if (!STAFF) return;
  showSession(session.user);
  const hidden = session.user === null;
  if (form.hidden !== hidden) {
    form.hidden = hidden;
    render();
  }
  const active = session.user !== null && feed.state === 'connected';
  for (const control of form.querySelectorAll('button, input')) control.disabled = !active;
}

if (STAFF) {
  document.body.classList.add('staff');
  document.getElementById('session').hidden = false;
  document.getElementById('title').textContent = 'Counter · staff';
  document.title = 'orderboard · counter (staff)';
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
}

showConnection(connectionNode, feed.state);
feed.start();
if (STAFF) {
  updateForm();
  session.refresh();
}
