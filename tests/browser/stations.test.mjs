// A station's screen (/?station=grill) and the expo's (/expo) in a real
// browser (the system's chromium), on orders a point-of-sale sent with
// stations, against the real server. Every wait is bounded; nothing here
// measures time.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  api, postOrder, serverWithUpdater, sharedBrowser, screenshotDir, waitForText, waitInPage, waitSettled,
} from './support.mjs';

const chromium = sharedBrowser();

async function openPage(context, server, target) {
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push(message.text());
  });
  await page.goto(server.url + target);
  await waitForText(page, '#connection', 'connected');
  return page;
}

async function logIn(page) {
  await page.click('#login-open');
  await page.fill('#login-user', 'alice');
  await page.fill('#login-password', 'secret');
  await page.press('#login-password', 'Enter');
  await waitForText(page, '#user-name', 'alice');
}

const card = (id) => `[data-order-id="${id}"]`;
const item = (orderId, itemId) => `${card(orderId)} [data-item-id="${itemId}"]`;
const statuses = async (server, id) => (await api(server, 'GET', `/api/orders/${id}`)).body.items.map((i) => i.status);
const shownCards = () => [...document.querySelectorAll('#cards .card')].map((n) => Number(n.dataset.orderId));

describe('station and expo screens', () => {
  const fx = serverWithUpdater();

  test('a station sees only its items, bumps only them, and its card leaves when they are done', async () => {
    const a = await postOrder(fx.server, {
      customer: 'Zoë', table: '5', type: 'dine_in',
      items: [{ item_id: 1, description: 'Burger', quantity: 1, notes: ['no onions'], station: 'grill' },
        { item_id: 2, description: 'Fries', quantity: 2, station: 'fryer' }],
    });
    const b = await postOrder(fx.server, {
      items: [{ item_id: 1, description: 'Burger', quantity: 1, station: 'grill' },
        { item_id: 2, description: 'Steak', quantity: 1, station: 'grill' }],
    });
    const c = await postOrder(fx.server, { items: [{ item_id: 1, description: 'Salad', quantity: 1, station: 'cold' }] });
    const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
    const page = await openPage(context, fx.server, '/?station=grill');
    await waitInPage(page, (n) => document.querySelectorAll('#cards .card').length === n, 2, shownCards);
    assert.deepEqual(await page.evaluate(shownCards), [a, b]);
    assert.match(await page.textContent('h1'), /grill/);
    assert.equal(await page.title(), 'orderboard · grill');
    // Only the grill's items, with their notes; the fryer's are elsewhere.
    assert.deepEqual(await page.$$eval(`${card(a)} .item`, (rows) => rows.map((r) => r.dataset.itemId)), ['1']);
    assert.equal(await page.textContent(`${item(a, 1)} .note`), 'no onions');
    assert.equal(await page.locator(card(c)).count(), 0);
    // All day at this station, by description without the notes.
    await waitForText(page, '#all-day', '2Burger1Steak');
    assert.equal(await page.isVisible('.ready-area'), false);

    await logIn(page);
    await waitSettled(page, item(a, 1));
    await page.tap(item(a, 1));
    await waitForText(page, `${item(a, 1)} .word`, 'in progress');
    assert.deepEqual(await statuses(fx.server, a), ['IN_PROGRESS', 'NEW']);
    // Enter moves the card's next grill item: its last one here, so the
    // card leaves this screen while the fryer's item waits.
    await page.keyboard.press('1');
    await page.keyboard.press('Enter');
    await waitInPage(page, (s) => !document.querySelector(s), card(a), shownCards);
    assert.deepEqual(await statuses(fx.server, a), ['DONE', 'NEW']);
    await waitForText(page, '#all-day', '1Burger1Steak');
    await page.screenshot({ path: path.join(screenshotDir, 'station-grill-1280x800.png') });
    // The bump can be taken back for a while, and then no longer.
    assert.equal(await page.isVisible('#undo'), true);

    // The station is remembered: the board's own address opens it again,
    // until "?station=" asks for the whole kitchen.
    const again = await openPage(context, fx.server, '/');
    await waitInPage(again, () => /grill/.test(document.querySelector('h1').textContent));
    assert.equal(new URL(again.url()).searchParams.get('station'), 'grill');
    await again.goto(fx.server.url + '/?station=');
    await waitForText(again, '#connection', 'connected');
    await again.goto(fx.server.url + '/');
    await waitForText(again, '#connection', 'connected');
    await waitInPage(again, (n) => document.querySelectorAll('.card').length === n, 3);
    assert.equal(await again.textContent('h1'), 'Kitchen');
    await waitInPage(page, () => document.querySelector('#undo').hidden, undefined,
      () => document.querySelector('#undo').textContent, 15000);
    assert.deepEqual(page.problems, []);
    assert.deepEqual(again.problems, []);
    await context.close();
  });

  test('the expo sees every station\'s progress, marks an order ready and delivers it', async () => {
    const { body } = await api(fx.server, 'GET', '/api/orders');
    const [a, b, c] = body.orders.map((order) => order.order_id);
    const context = await chromium.browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const page = await openPage(context, fx.server, '/expo');
    await waitInPage(page, (n) => document.querySelectorAll('#cards .card').length === n, 3, shownCards);
    assert.equal(await page.textContent('h1'), 'Expo');
    const progress = (id) => page.$$eval(`${card(id)} .station-progress`, (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(await progress(a), ['grill 1/1', 'fryer 0/1']);
    assert.deepEqual(await progress(b), ['grill 0/2']);
    assert.deepEqual(await progress(c), ['cold 0/1']);
    // The card tells type, table and customer.
    assert.equal(await page.textContent(`${card(a)} .card-info`), 'dine intable 5Zoë');
    // A station's bump shows here as it happens.
    await api(fx.server, 'POST', `/api/orders/${b}/items/2/status`, { status: 'IN_PROGRESS' });
    await api(fx.server, 'POST', `/api/orders/${b}/items/2/status`, { status: 'DONE' });
    await waitInPage(page, (s) => document.querySelector(s)?.textContent === 'grill 1/2', `${card(b)} .station-progress`);
    await page.screenshot({ path: path.join(screenshotDir, 'expo-1920x1080.png') });

    await logIn(page);
    await page.focus('body');
    await page.keyboard.press('1');
    await waitForText(page, '.tools-label', `#${a}`);
    await page.click('.mark-ready');
    await waitInPage(page, (s) => document.querySelector(s), `#ready ${card(a)}`);
    await waitForText(page, '#answer', `#${a} ready`);
    assert.deepEqual(await statuses(fx.server, a), ['DONE', 'DONE']);
    await waitSettled(page, `#ready ${card(a)}`);
    await page.click(`#ready ${card(a)} .deliver`);
    await page.click(`#ready ${card(a)} .confirm`);
    await waitInPage(page, (s) => !document.querySelector(s), card(a));
    assert.equal((await api(fx.server, 'GET', `/api/orders/${a}`)).status, 404);
    assert.deepEqual(page.problems, []);
    await context.close();
  });
});
