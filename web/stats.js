'use strict';
// The speed-of-service page: the figures of GET /api/stats (docs/api.md)
// for the chosen days (and station, if one is asked for), as an SVG chart drawn here (orders per hour, median
// and 90th percentile time from creation to ready) and as tables. Every
// text goes into the page as text (textContent), never as markup.

const SVG = 'http://www.w3.org/2000/svg';
// The chart's drawing area inside its 960 x 360 viewBox.
const PLOT = { left: 56, right: 900, top: 20, bottom: 320 };

const form = document.getElementById('range');
const fromInput = document.getElementById('from');
const toInput = document.getElementById('to');
const stationInput = document.getElementById('station');
const stateNode = document.getElementById('state');
const chartNode = document.getElementById('chart');
const totalsNode = document.getElementById('totals');
const hoursNode = document.getElementById('hours');
const slowestNode = document.getElementById('slowest');
const stationsNode = document.getElementById('stations');

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function svg(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

// ms as "M:SS" below an hour, else "H:MM:SS"; "-" for none.
function duration(ms) {
  if (ms === null || ms === undefined) return '-';
  const seconds = Math.floor(ms / 1000);
  const two = (n) => String(n).padStart(2, '0');
  if (seconds < 3600) return `${Math.floor(seconds / 60)}:${two(seconds % 60)}`;
  return `${Math.floor(seconds / 3600)}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}`;
}

function localTime(iso) {
  if (!iso) return '-';
  const at = new Date(iso);
  const two = (n) => String(n).padStart(2, '0');
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ` +
    `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

function hourLabel(hour) {
  return `${String(hour).padStart(2, '0')}:00`;
}

function showState(text, state) {
  stateNode.textContent = text;
  stateNode.dataset.state = state;
}

// A round step for about `count` gridlines up to max.
function niceStep(max, count) {
  const raw = Math.max(max, 1) / count;
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const factor of [1, 2, 5, 10]) {
    if (raw <= factor * power) return factor * power;
  }
  return 10 * power;
}

function drawAxes(maxOrders, maxMinutes) {
  const nodes = [];
  const height = PLOT.bottom - PLOT.top;
  const orderStep = niceStep(maxOrders, 5);
  const orderTop = Math.ceil(Math.max(maxOrders, 1) / orderStep) * orderStep;
  for (let value = 0; value <= orderTop; value += orderStep) {
    const y = PLOT.bottom - (value / orderTop) * height;
    nodes.push(svg('line', { class: 'grid', x1: PLOT.left, x2: PLOT.right, y1: y, y2: y }));
    nodes.push(svg('text', { x: PLOT.left - 8, y: y + 4, 'text-anchor': 'end' }, String(value)));
  }
  const minuteStep = niceStep(maxMinutes, 5);
  const minuteTop = Math.ceil(Math.max(maxMinutes, 1) / minuteStep) * minuteStep;
  for (let value = 0; value <= minuteTop; value += minuteStep) {
    const y = PLOT.bottom - (value / minuteTop) * height;
    nodes.push(svg('text', { x: PLOT.right + 8, y: y + 4 }, `${value} min`));
  }
  nodes.push(svg('line', { class: 'axis', x1: PLOT.left, x2: PLOT.right, y1: PLOT.bottom, y2: PLOT.bottom }));
  const slot = (PLOT.right - PLOT.left) / 24;
  for (let hour = 0; hour < 24; hour += 2) {
    nodes.push(svg('text', { x: PLOT.left + (hour + 0.5) * slot, y: PLOT.bottom + 20, 'text-anchor': 'middle' },
      String(hour).padStart(2, '0')));
  }
  return { nodes, orderTop, minuteTop, slot };
}

// A path through the hours that have a figure, broken where an hour has none.
function line(hours, figure, scale, slot, className) {
  let d = '';
  let joined = false;
  const points = [];
  for (const hour of hours) {
    const ms = hour.to_done[figure];
    if (ms === null) {
      joined = false;
      continue;
    }
    const x = PLOT.left + (hour.hour + 0.5) * slot;
    const y = PLOT.bottom - scale(ms);
    d += `${joined ? 'L' : 'M'}${x.toFixed(1)},${y.toFixed(1)} `;
    joined = true;
    const point = svg('circle', { class: `point-${className}`, cx: x.toFixed(1), cy: y.toFixed(1), r: 4 });
    point.append(svg('title', {}, `${hourLabel(hour.hour)} ${figure === 'median_ms' ? 'median' : '90th percentile'} ${duration(ms)}`));
    points.push(point);
  }
  return [svg('path', { class: className, d: d.trim() }), ...points];
}

function drawChart(report) {
  const hours = report.hours;
  const maxOrders = Math.max(0, ...hours.map((h) => h.created));
  const maxMinutes = Math.max(0, ...hours.map((h) => (h.to_done.p90_ms || 0) / 60000));
  const { nodes, orderTop, minuteTop, slot } = drawAxes(maxOrders, maxMinutes);
  const height = PLOT.bottom - PLOT.top;
  for (const hour of hours) {
    if (hour.created === 0) continue;
    const barHeight = (hour.created / orderTop) * height;
    const bar = svg('rect', {
      class: 'bar',
      x: (PLOT.left + hour.hour * slot + slot * 0.15).toFixed(1),
      y: (PLOT.bottom - barHeight).toFixed(1),
      width: (slot * 0.7).toFixed(1),
      height: barHeight.toFixed(1),
      'data-hour': hour.hour,
      'data-created': hour.created,
    });
    bar.append(svg('title', {}, `${hourLabel(hour.hour)}: ${hour.created} orders created`));
    nodes.push(bar);
  }
  const scale = (ms) => (ms / 60000 / minuteTop) * height;
  nodes.push(...line(hours, 'median_ms', scale, slot, 'median'));
  nodes.push(...line(hours, 'p90_ms', scale, slot, 'p90'));
  chartNode.replaceChildren(...nodes);
}

function drawTotals(report) {
  const total = report.total;
  const entries = [
    ['orders created', String(total.created)],
    ['delivered', String(total.delivered)],
    ['voided', String(total.voided ?? 0)],
    ['creation → ready, median', duration(total.to_done.median_ms)],
    ['90th percentile', duration(total.to_done.p90_ms)],
    ['ready → delivery, median', duration(total.to_delivery.median_ms)],
  ];
  totalsNode.replaceChildren(...entries.map(([term, value]) => {
    const group = element('div');
    group.append(element('dt', '', term), element('dd', '', value));
    return group;
  }));
}

function row(cells) {
  const tr = element('tr');
  tr.append(...cells.map((text) => element('td', '', text)));
  return tr;
}

function emptyRow(columns, text) {
  const tr = element('tr', 'empty');
  const td = element('td', '', text);
  td.colSpan = columns;
  tr.append(td);
  return tr;
}

function drawTables(report) {
  const busy = report.hours.filter((h) => h.created > 0 || h.delivered > 0);
  hoursNode.replaceChildren(...busy.map((h) => {
    const tr = row([hourLabel(h.hour), String(h.created), String(h.delivered),
      duration(h.to_done.median_ms), duration(h.to_done.p90_ms), duration(h.to_done.max_ms),
      duration(h.to_delivery.median_ms), duration(h.to_delivery.p90_ms), duration(h.to_delivery.max_ms)]);
    tr.dataset.hour = h.hour;
    return tr;
  }));
  if (busy.length === 0) hoursNode.append(emptyRow(9, 'no orders on these days'));
  slowestNode.replaceChildren(...report.slowest.map((order) => {
    const tr = row([`#${order.order_id}`, localTime(order.created_at), localTime(order.done_at),
      localTime(order.delivered_at), duration(order.to_done_ms), duration(order.to_delivery_ms)]);
    tr.dataset.orderId = order.order_id;
    return tr;
  }));
  if (report.slowest.length === 0) slowestNode.append(emptyRow(6, 'no order got ready on these days'));
  stationsNode.replaceChildren(...report.stations.map((s) => {
    const tr = row([s.station, String(s.orders), duration(s.preparation.median_ms),
      duration(s.preparation.p90_ms), duration(s.preparation.max_ms)]);
    tr.dataset.station = s.station;
    return tr;
  }));
  if (report.stations.length === 0) stationsNode.append(emptyRow(5, 'no station had orders on these days'));
}

// A query of the form's fields that have a value.
function queryOf(from, to, station) {
  const query = new URLSearchParams();
  if (from) query.set('from', from);
  if (to) query.set('to', to);
  if (station) query.set('station', station);
  return query;
}

async function load(from, to, station) {
  const query = queryOf(from, to, station);
  showState('loading', 'loading');
  let response;
  let body;
  try {
    response = await fetch(`/api/stats?${query}`, { cache: 'no-store' });
    body = await response.json();
  } catch (error) {
    showState('the server cannot be reached', 'error');
    return;
  }
  if (response.status === 404) {
    showState('this server keeps no history (it runs without a database)', 'error');
    return;
  }
  if (!response.ok) {
    showState(`refused: ${body.error || response.status}`, 'error');
    return;
  }
  fromInput.value = body.from;
  toInput.value = body.to;
  stationInput.value = body.station || '';
  drawTotals(body);
  drawChart(body);
  drawTables(body);
  const days = body.from === body.to ? `${body.from}` : `${body.from} to ${body.to}`;
  showState(body.station ? `${days}, station ${body.station}` : days, 'ready');
  document.body.dataset.loaded = `${body.from}/${body.to}${body.station ? `/${body.station}` : ''}`;
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  const station = stationInput.value.trim();
  history.replaceState(null, '', `?${queryOf(fromInput.value, toInput.value, station)}`);
  load(fromInput.value, toInput.value, station);
});

const initial = new URLSearchParams(location.search);
load(initial.get('from'), initial.get('to'), initial.get('station'));
