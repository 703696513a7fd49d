// The speed-of-service page in a real browser (the system's chromium), on
// the real server whose database the test fills with orders of known times
// through the sqlite3 program. Every wait is bounded; nothing here measures
// time.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ServerProcess, sharedBrowser, screenshotDir, waitInPage } from './support.mjs';

const chromium = sharedBrowser();

// ms since 1970 of "2026-12-24 09:10:00" in UTC, the server's zone here.
const at = (text) => (text ? Date.parse(text.replace(' ', 'T') + 'Z') : null);

// The orders as the store keeps them, each with one item in step with it.
// An order is [id, created, done, delivered, station], "" for a status not
// reached, no station for an item of none.
function historySql(orders) {
  const value = (ms) => (ms === null ? 'NULL' : String(ms));
  const lines = ['BEGIN;'];
  for (const [id, created, done, delivered, station] of orders) {
    const status = delivered ? 'DELIVERED' : done ? 'DONE' : 'IN_PROGRESS';
    lines.push(`INSERT INTO orders (order_id, status, created_at, in_progress_at, done_at, delivered_at) ` +
      `VALUES (${id}, '${status}', ${at(created)}, ${at(created)}, ${value(at(done))}, ${value(at(delivered))});`);
    lines.push(`INSERT INTO items (order_id, position, item_id, description, quantity, status, new_at, ` +
      `in_progress_at, done_at, station) VALUES (${id}, 0, 1, 'soup', 1, '${done ? 'DONE' : 'IN_PROGRESS'}', ` +
      `${at(created)}, ${at(created)}, ${value(at(done))}, ${station ? `'${station}'` : 'NULL'});`);
  }
  const next = Math.max(999, ...orders.map(([id]) => id)) + 1;
  lines.push(`UPDATE counters SET next_order_id = ${next};`, 'COMMIT;');
  return lines.join('\n');
}

// A server (in UTC) whose database holds these orders: started once so
// that it makes its schema, stopped, filled, and started again on it.
async function historyServer(orders) {
  const server = new ServerProcess({ env: { TZ: 'UTC' } });
  const database = path.join(server.dir, 'orders.db');
  server.env.ORDERBOARD_DATABASE = database;
  await server.start();
  await server.stop();
  const filled = spawnSync('sqlite3', [database], { input: historySql(orders) });
  if (filled.status !== 0) throw new Error('sqlite3 failed: ' + filled.stderr);
  await server.start();
  return server;
}

async function openPage(server, target, viewport = { width: 1600, height: 1000 }) {
  const context = await chromium.browser.newContext({ viewport, timezoneId: 'UTC' });
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push(message.text());
  });
  page.on('pageerror', (error) => page.problems.push(String(error)));
  await page.goto(server.url + target);
  return page;
}

// Until the page shows the figures of from..to.
function waitForRange(page, from, to) {
  return waitInPage(page, (range) => document.body.dataset.loaded === range, `${from}/${to}`,
    () => `${document.body.dataset.loaded} ${document.querySelector('#state').textContent}`);
}

const bars = (page) => page.$$eval('#chart rect.bar',
  (rects) => rects.map((rect) => [Number(rect.dataset.hour), Number(rect.dataset.created)]));

describe('speed of service page', () => {
  let server;
  before(async () => {
    server = await historyServer([
      [1000, '2026-12-24 09:05:00', '2026-12-24 09:20:00', '2026-12-24 09:22:00', 'grill'],
      [1001, '2026-12-24 09:40:00', '2026-12-24 10:05:00', '2026-12-24 10:06:00', 'grill'],
      [1002, '2026-12-24 12:00:00', '2026-12-24 12:08:00', '2026-12-24 12:10:00', 'bar'],
      [1003, '2026-12-24 12:15:00', '2026-12-24 12:45:00', '', 'grill'],
      [1004, '2026-12-24 12:30:00', '2026-12-24 12:33:00', '2026-12-24 12:40:00', 'bar'],
      [1005, '2026-12-24 13:50:00', '', '', 'bar'],
      [1006, '2026-12-23 18:00:00', '2026-12-23 18:10:00', '2026-12-23 18:12:00'],
    ]);
  });
  after(async () => {
    await server?.dispose();
  });

  test('one bar per hour that has orders, and the slowest orders', async () => {
    const page = await openPage(server, '/stats?from=2026-12-24&to=2026-12-24');
    await waitForRange(page, '2026-12-24', '2026-12-24');
    assert.deepEqual(await bars(page), [[9, 2], [12, 3], [13, 1]]);
    // The median and p90 lines have a point for each hour with a ready order.
    assert.equal(await page.locator('#chart circle.point-median').count(), 2);
    assert.equal(await page.locator('#chart circle.point-p90').count(), 2);
    const slowest = await page.$$eval('#slowest tr',
      (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
    assert.deepEqual(slowest.map((cells) => [cells[0], cells[4], cells[5]]), [
      ['#1003', '30:00', '-'],
      ['#1001', '25:00', '1:00'],
      ['#1000', '15:00', '2:00'],
      ['#1002', '8:00', '2:00'],
      ['#1004', '3:00', '7:00'],
    ]);
    assert.deepEqual(slowest[0].slice(1, 4), ['2026-12-24 12:15:00', '2026-12-24 12:45:00', '-']);
    // Hours with a creation or a delivery (1001 was delivered at 10:06).
    assert.deepEqual(await page.$$eval('#hours tr', (rows) => rows.map((row) => Number(row.dataset.hour))),
      [9, 10, 12, 13]);
    assert.equal(await page.locator('#totals dd').first().textContent(), '6');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('each station with its preparation times, and one station alone', async () => {
    const page = await openPage(server, '/stats?from=2026-12-24&to=2026-12-24');
    await waitForRange(page, '2026-12-24', '2026-12-24');
    const stations = () => page.$$eval('#stations tr',
      (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
    assert.deepEqual(await stations(), [
      ['bar', '3', '3:00', '8:00', '8:00'],
      ['grill', '3', '25:00', '30:00', '30:00'],
    ]);
    await page.fill('#station', 'bar');
    await page.click('#range button');
    await waitForRange(page, '2026-12-24', '2026-12-24/bar');
    assert.equal(new URL(page.url()).search, '?from=2026-12-24&to=2026-12-24&station=bar');
    assert.deepEqual(await bars(page), [[12, 2], [13, 1]]);
    assert.deepEqual(await stations(), [['bar', '3', '3:00', '8:00', '8:00']]);
    assert.equal(await page.locator('#state').textContent(), '2026-12-24, station bar');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('the date picker shows another range', async () => {
    const page = await openPage(server, '/stats?from=2026-12-24&to=2026-12-24');
    await waitForRange(page, '2026-12-24', '2026-12-24');
    await page.fill('#from', '2026-12-23');
    await page.click('#range button');
    await waitForRange(page, '2026-12-23', '2026-12-24');
    assert.deepEqual(await bars(page), [[9, 2], [12, 3], [13, 1], [18, 1]]);
    assert.equal(new URL(page.url()).search, '?from=2026-12-23&to=2026-12-24');
    // A range that ends before it starts is the server's to refuse.
    await page.fill('#from', '2026-12-25');
    await page.click('#range button');
    await waitInPage(page, () => document.querySelector('#state').textContent === 'refused: from is after to');
    assert.deepEqual(page.problems.filter((text) => !text.includes('400')), []);
    await page.context().close();
  });
});

test('without a database the page says there is no history', async () => {
  const server = new ServerProcess();
  try {
    await server.start();
    const page = await openPage(server, '/stats');
    await waitInPage(page, () => document.querySelector('#state').dataset.state === 'error');
    assert.match(await page.locator('#state').textContent(), /keeps no history/);
    assert.equal(await page.locator('#chart rect.bar').count(), 0);
    await page.context().close();
  } finally {
    await server.dispose();
  }
});

// A week of a busy kitchen for the README's picture: lunch and dinner
// peaks, slower when busy; the same every run (a fixed pseudo-random walk).
function busyWeek() {
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const orders = [];
  let id = 1000;
  for (let day = 18; day <= 24; ++day) {
    for (let i = 0; i < 160; ++i) {
      const peak = i % 2 ? 12.5 : 19;
      const hour = Math.min(22.9, Math.max(10, peak + (random() + random() + random() - 1.5) * 1.6));
      const created = Date.UTC(2026, 11, day, 0, 0, 0) + Math.round(hour * 3600000);
      const busy = 1 - Math.min(1, Math.abs(hour - peak) / 2);
      const prepare = Math.round((4 + 8 * busy + 10 * random() ** 3) * 60000);
      const wait = Math.round((0.5 + 3 * random() ** 2) * 60000);
      const text = (ms) => new Date(ms).toISOString().replace('T', ' ').slice(0, 19);
      orders.push([id++, text(created), text(created + prepare), text(created + prepare + wait),
        ['grill', 'fryer', 'bar'][i % 3]]);
    }
  }
  return orders;
}

test('screenshot of a busy week', async () => {
  const server = await historyServer(busyWeek());
  try {
    const page = await openPage(server, '/stats?from=2026-12-18&to=2026-12-24', { width: 1600, height: 1000 });
    await waitForRange(page, '2026-12-18', '2026-12-24');
    const [scrollWidth, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(scrollWidth <= width, `${scrollWidth} > ${width}`);
    await page.screenshot({ path: path.join(screenshotDir, 'stats-1600x1000.png'), fullPage: true });
    assert.deepEqual(page.problems, []);
    await page.context().close();
  } finally {
    await server.dispose();
  }
});
