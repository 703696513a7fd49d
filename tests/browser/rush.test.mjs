// A Friday-night rush in a real browser (the system's chromium): 40 open
// orders as a point-of-sale sends them (notes, customers, tables, rush,
// stations), three of them late, on the kitchen board and the counter
// screen at a wall screen's, a tablet's and a phone's size. Every order is
// on screen or counted as not shown, and paging reaches each; the counter
// shows or counts every number without sideways scrolling. Every wait is
// bounded; nothing here measures time.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ServerProcess, api, postOrder, sharedBrowser, screenshotDir, waitForText, waitInPage } from './support.mjs';

const chromium = sharedBrowser();

const DISHES = [
  ['Burger', 'grill', ['no onions', 'extra cheese']],
  ['Fries', 'fryer', []],
  ['Caesar salad', 'cold', ['dressing on the side']],
  ['Steak, medium rare', 'grill', []],
  ['Onion rings', 'fryer', ['extra crispy']],
  ['Lemonade', 'bar', []],
  ['Fish & chips', 'fryer', ['no tartare']],
];
const TYPES = ['dine_in', 'takeout', 'delivery', 'drive_thru'];
const TOTAL = 40;
const READY = 6;
// Orders (by their index) made late: created 25 minutes ago.
const LATE = [17, 29, 38];

// The i-th order of the rush: one to four dishes, some with a customer,
// a table, a note, some rush.
function rushOrder(i) {
  const items = [];
  for (let n = 0; n < 1 + (i % 4); ++n) {
    const [description, station, notes] = DISHES[(i + n * 3) % DISHES.length];
    items.push({ item_id: n + 1, description, quantity: 1 + ((i + n) % 3), station, ...(notes.length && n === 0 ? { notes } : {}) });
  }
  return {
    items,
    type: TYPES[i % TYPES.length],
    ...(i % 3 === 0 ? { customer: ['Zoë', 'Amir', 'Lena O\'Brien', 'Kwame'][i % 4] } : {}),
    ...(i % 4 === 0 ? { table: String(1 + (i % 12)) } : {}),
    ...(i % 7 === 2 ? { note: 'allergy: sesame' } : {}),
    ...(i % 9 === 4 ? { priority: 'rush' } : {}),
  };
}

let server;
let ids = [];
let readyIds = [];
let lateIds = [];

// Every item of order id done, each by its two steps.
async function finish(id) {
  const { body } = await api(server, 'GET', `/api/orders/${id}`);
  for (const item of body.items) {
    for (const status of ['IN_PROGRESS', 'DONE']) {
      const answer = await api(server, 'POST', `/api/orders/${id}/items/${item.item_id}/status`, { status });
      assert.equal(answer.status, 200, JSON.stringify(answer.body));
    }
  }
}

before(async () => {
  server = new ServerProcess();
  server.env = { ORDERBOARD_DATABASE: path.join(server.dir, 'orders.db') };
  await server.start();
  for (let i = 0; i < TOTAL; ++i) ids.push(await postOrder(server, rushOrder(i)));
  readyIds = ids.slice(2, 2 + READY);
  for (const id of readyIds) await finish(id);
  lateIds = LATE.map((i) => ids[i]);
  // Old orders: the store says so, and a restarted server believes it.
  await server.stop();
  const moved = spawnSync('sqlite3', [server.env.ORDERBOARD_DATABASE,
    `UPDATE orders SET created_at = created_at - 1500000 WHERE order_id IN (${lateIds.join(',')})`]);
  assert.equal(moved.status, 0, String(moved.stderr));
  await server.start();
});
after(async () => {
  await server?.dispose();
});

async function openPage(target, viewport) {
  const context = await chromium.browser.newContext({ viewport });
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push(message.text());
  });
  page.on('pageerror', (error) => page.problems.push(String(error)));
  await page.goto(server.url + target);
  await waitForText(page, '#connection', 'connected');
  return page;
}

// What the board shows now: per area the ids of the cards wholly on
// screen and inside their area, the indicator's count and page, and the
// cards that overlap another or stick out.
function boardNow() {
  const inside = (box, outer) => box.left >= outer.left - 1 && box.right <= outer.right + 1 &&
    box.top >= outer.top - 1 && box.bottom <= outer.bottom + 1;
  const screen = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const area = (selector, moreSelector) => {
    const container = document.querySelector(selector);
    const bounds = container.getBoundingClientRect();
    const boxes = [...container.querySelectorAll('.card')].map((node) => [Number(node.dataset.orderId), node.getBoundingClientRect()]);
    const more = document.querySelector(moreSelector);
    return {
      shown: boxes.filter(([, box]) => inside(box, bounds) && inside(box, screen)).map(([id]) => id),
      cut: boxes.filter(([, box]) => !inside(box, bounds) || !inside(box, screen)).map(([id]) => id),
      overlapping: boxes.filter(([id, a]) => boxes.some(([other, b]) => other !== id &&
        a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1)).map(([id]) => id),
      hidden: more.hidden ? 0 : Number(more.dataset.hidden),
      page: more.hidden ? 1 : Number(more.dataset.page),
      pages: more.hidden ? 1 : Number(more.dataset.pages),
      more: more.hidden ? '' : more.textContent,
    };
  };
  const onScreen = (selector) => inside(document.querySelector(selector).getBoundingClientRect(), screen);
  return {
    open: area('#cards', '#more-open'),
    ready: area('#ready', '#more-ready'),
    lanes: document.querySelectorAll('#cards .lane').length,
    header: onScreen('header.bar'),
    allDay: onScreen('footer.all-day'),
    scrollWidth: document.documentElement.scrollWidth,
    width: window.innerWidth,
  };
}

const loaded = (total) => document.querySelectorAll('.card').length > 0 &&
  [...document.querySelectorAll('.more')].every((more) => more.dataset.hidden !== undefined || more.hidden) &&
  Number(document.querySelector('#counts').textContent.match(/open (\d+)/)?.[1]) === total;

describe('kitchen board with 40 open orders', () => {
  for (const viewport of [{ width: 1920, height: 1080 }, { width: 1280, height: 800 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    test(`${size}: each order is shown or counted, and paging reaches every one`, async () => {
      const page = await openPage('/', viewport);
      await waitInPage(page, loaded, TOTAL, () => document.querySelector('#counts').textContent);
      const first = await page.evaluate(boardNow);
      if (viewport.width === 1920) assert.ok(first.lanes >= 4, `${first.lanes} lanes at 1920 px`);
      assert.ok(first.header && first.allDay, 'header and all-day strip on screen');
      assert.ok(first.scrollWidth <= first.width, `${first.scrollWidth} > ${first.width}`);
      assert.ok(first.open.pages > 1, 'this many orders do not fit one page');
      assert.match(first.open.more, /^\+\d+ more · oldest \d+:\d\d(:\d\d)? · 1\/\d+ ▸$/);
      // The late orders are older than every other one: the oldest hidden
      // one is younger than they are.
      assert.doesNotMatch(first.open.more, /oldest 2[5-9]:/);
      await page.screenshot({ path: path.join(screenshotDir, `kitchen-rush-${size}.png`) });

      const seenOpen = new Set();
      const seenReady = new Set();
      const turns = Math.max(first.open.pages, first.ready.pages);
      for (let turn = 0; turn < turns; ++turn) {
        const now = await page.evaluate(boardNow);
        for (const name of ['open', 'ready']) {
          const shownArea = now[name];
          const total = name === 'open' ? TOTAL - READY : READY;
          assert.deepEqual(shownArea.cut, [], `${name}: cards cut on page ${shownArea.page}`);
          assert.deepEqual(shownArea.overlapping, [], `${name}: cards overlap on page ${shownArea.page}`);
          assert.equal(shownArea.shown.length + shownArea.hidden, total, `${name} page ${shownArea.page}: shown + counted`);
        }
        // Late orders are never the hidden ones.
        for (const id of lateIds) assert.ok(now.open.shown.includes(id), `late #${id} not on page ${now.open.page}`);
        now.open.shown.forEach((id) => seenOpen.add(id));
        now.ready.shown.forEach((id) => seenReady.add(id));
        if (turn + 1 === turns) break;
        await page.keyboard.press('PageDown');
        await waitInPage(page, ([open, ready]) =>
          Number(document.querySelector('#more-open').dataset.page || 1) === open &&
          Number(document.querySelector('#more-ready').dataset.page || 1) === ready,
        [(turn + 1) % now.open.pages + 1, (turn + 1) % now.ready.pages + 1]);
      }
      assert.deepEqual([...seenOpen].sort(), ids.filter((id) => !readyIds.includes(id)).sort());
      assert.deepEqual([...seenReady].sort(), [...readyIds].sort());

      // A tap on the indicator turns the page too; PgUp goes back.
      const before = (await page.evaluate(boardNow)).open.page;
      await page.click('#more-open');
      const next = before % first.open.pages + 1;
      await waitInPage(page, (n) => document.querySelector('#more-open').dataset.page === String(n), next);
      await page.keyboard.press('PageUp');
      await waitInPage(page, (n) => document.querySelector('#more-open').dataset.page === String(n), before);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  test('cards show rush, notes, type, table and customer; rush orders first', async () => {
    const page = await openPage('/', { width: 1920, height: 1080 });
    await waitInPage(page, loaded, TOTAL);
    const rushIds = ids.filter((id, i) => rushOrder(i).priority === 'rush' && !readyIds.includes(id));
    const order = ids.indexOf(rushIds[0]);
    const keyed = await page.$$eval('#cards .card', (nodes) => nodes
      .filter((n) => n.querySelector('.key').textContent !== '')
      .sort((a, b) => Number(a.querySelector('.key').textContent) - Number(b.querySelector('.key').textContent))
      .map((n) => Number(n.dataset.orderId)));
    // Keys 1-9 on the first nine cards in the board's order: the late
    // orders, the rush orders, then the oldest.
    assert.equal(keyed.length, 9);
    assert.deepEqual(keyed.slice(0, lateIds.length + rushIds.length), [...lateIds, ...rushIds]);
    const shown = await page.$eval(`[data-order-id="${rushIds[0]}"]`, (n) => ({
      rush: n.querySelector('.rush')?.textContent,
      info: n.querySelector('.card-info')?.textContent,
      notes: [...n.querySelectorAll('.item:first-child .note')].map((x) => x.textContent),
      noteColour: getComputedStyle(n.querySelector('.note')).color,
      descriptionColour: getComputedStyle(n.querySelector('.description')).color,
      status: getComputedStyle(n.querySelector('.order-status')).fontSize,
      rows: [...n.querySelectorAll('.item')].map((row) => row.getBoundingClientRect().height),
    }));
    const made = rushOrder(order);
    assert.equal(shown.rush, 'RUSH');
    assert.deepEqual(shown.notes, made.items[0].notes ?? []);
    if (shown.notes.length) assert.notEqual(shown.noteColour, shown.descriptionColour);
    assert.ok(shown.info.includes({ dine_in: 'dine in', takeout: 'takeout', delivery: 'delivery', drive_thru: 'drive-thru' }[made.type]));
    if (made.table) assert.ok(shown.info.includes(`table ${made.table}`));
    if (made.customer) assert.ok(shown.info.includes(made.customer));
    // Labels read from two metres; rows a finger can hit.
    assert.ok(parseFloat(shown.status) >= 18, `status label ${shown.status}`);
    for (const height of shown.rows) assert.ok(height >= 44, `item row ${height} px high`);
    // READY cards: a check mark and plain text, not struck through.
    const readyItem = await page.$eval('#ready .item', (n) => ({
      glyph: n.querySelector('.glyph').textContent,
      line: getComputedStyle(n.querySelector('.description')).textDecorationLine,
    }));
    assert.deepEqual(readyItem, { glyph: '✓', line: 'none' });
    await page.context().close();
  });
});

describe('counter screen with 40 open orders', () => {
  const screens = [
    { name: 'counter-rush-1920x1080.png', viewport: { width: 1920, height: 1080 } },
    { name: 'counter-rush-1280x800.png', viewport: { width: 1280, height: 800 } },
    { name: 'counter-phone-360x740.png', viewport: { width: 360, height: 740 } },
    { name: 'counter-phone-390x844.png', viewport: { width: 390, height: 844 } },
  ];
  for (const screen of screens) {
    test(`${screen.name}: every number shown or counted, nothing wider than the screen`, async () => {
      const page = await openPage('/counter', screen.viewport);
      await waitInPage(page, (total) => [...document.querySelectorAll('.numbers')].reduce(
        (sum, list) => sum + list.querySelectorAll('.number').length + Number(list.dataset.hidden || 0), 0) === total,
      TOTAL, () => document.querySelector('.columns').textContent);
      const shown = await page.evaluate(() => {
        const inside = (box, outer) => box.left >= outer.left - 1 && box.right <= outer.right + 1 &&
          box.top >= outer.top - 1 && box.bottom <= outer.bottom + 1;
        const list = (id) => {
          const node = document.getElementById(id);
          const bounds = node.getBoundingClientRect();
          const numbers = [...node.querySelectorAll('.number')];
          return {
            ids: numbers.map((n) => Number(n.dataset.orderId)),
            cut: numbers.filter((n) => !inside(n.getBoundingClientRect(), bounds)).map((n) => n.textContent),
            hidden: Number(node.dataset.hidden),
            more: node.querySelector('.more-numbers')?.textContent ?? '',
            size: parseFloat(getComputedStyle(node).fontSize),
          };
        };
        return {
          preparing: list('preparing'),
          ready: list('ready'),
          rem: parseFloat(getComputedStyle(document.documentElement).fontSize),
          scrollWidth: document.documentElement.scrollWidth,
          width: window.innerWidth,
          headings: [...document.querySelectorAll('.column h2')].map((h) => h.scrollWidth <= h.clientWidth),
          staff: ['#login-open', '#sound', '#new-order'].filter((s) => {
            const n = document.querySelector(s);
            return n && n.getClientRects().length > 0;
          }),
        };
      });
      assert.ok(shown.scrollWidth <= shown.width, `${shown.scrollWidth} > ${shown.width}`);
      assert.deepEqual(shown.headings, [true, true], 'a column heading is cut');
      assert.deepEqual(shown.staff, [], 'staff controls on the customer screen');
      for (const [name, total] of [['preparing', TOTAL - READY], ['ready', READY]]) {
        const list = shown[name];
        assert.deepEqual(list.cut, [], `${name}: numbers cut`);
        assert.equal(list.ids.length + list.hidden, total, `${name}: shown + counted`);
        if (list.hidden) assert.equal(list.more, `+${list.hidden} more`);
        // Never smaller than a number read across the room.
        assert.ok(list.size >= 1.75 * shown.rem - 0.5, `${name}: numbers at ${list.size} px`);
      }
      const sorted = ids.filter((id) => !readyIds.includes(id));
      assert.deepEqual(shown.preparing.ids, sorted.slice(0, shown.preparing.ids.length));
      // The customer's name beside the number.
      const named = ids.findIndex((id, i) => rushOrder(i).customer && shown.preparing.ids.includes(id));
      if (named >= 0) {
        assert.equal(await page.textContent(`#preparing [data-order-id="${ids[named]}"] .customer`), rushOrder(named).customer);
      }
      await page.screenshot({ path: path.join(screenshotDir, screen.name) });
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});
