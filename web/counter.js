'use strict';
// The counter screen: which orders are being prepared and which are ready
// to collect. A number moves to Ready when its order is DONE and leaves
// when it is delivered.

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

const feed = new EventFeed({ onChange: render, onState: (state) => showConnection(connectionNode, state) });
showConnection(connectionNode, feed.state);
feed.start();
