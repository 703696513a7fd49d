// The kitchen board and the counter screen in a real browser (the system's
// chromium), fed by the real server while an updater changes orders over
// TCP. Every wait is bounded; nothing here measures time.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ServerProcess, Updater, serverWithUpdater, sharedBrowser, screenshotDir, waitForText, waitInPage } from './support.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

const chromium = sharedBrowser();

// A page on a fresh context that records what the browser complains about
// (a refused script or style would show there, as would any error).
async function openPage(server, target, viewport = { width: 1920, height: 1080 }) {
  const context = await chromium.browser.newContext({ viewport });
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push(message.text());
  });
  page.on('pageerror', (error) => page.problems.push(String(error)));
  page.on('dialog', (dialog) => {
    page.problems.push('dialog: ' + dialog.message());
    dialog.dismiss();
  });
  await page.goto(server.url + target);
  await waitForText(page, '#connection', 'connected');
  return page;
}

const card = (id) => `[data-order-id="${id}"]`;
const item = (orderId, itemId) => `${card(orderId)} [data-item-id="${itemId}"]`;

describe('kitchen board', () => {
  const fx = serverWithUpdater();

  test('cards appear, items advance, READY area, delivered orders leave', async () => {
    const page = await openPage(fx.server, '/');
    const long = 'double bacon burger NO ONIONS - allergy sesame';
    const first = await fx.updater.newOrder([[10, 'green tea', 2], [11, long, 1]]);
    const second = await fx.updater.newOrder([[1, 'green tea', 1], [2, HOSTILE, 3]]);

    await waitInPage(page, (ids) => ids.every((id) => document.querySelector(`#cards [data-order-id="${id}"]`)),
      [first, second], () => document.querySelector('#cards').textContent);
    // Oldest first, every item with quantity, description in full, status in words.
    const ids = await page.$$eval('#cards .card', (nodes) => nodes.map((n) => Number(n.dataset.orderId)));
    assert.deepEqual(ids, [first, second]);
    assert.equal(await page.textContent(`${item(first, 11)} .description`), long);
    assert.equal(await page.textContent(`${item(first, 10)} .quantity`), '2×');
    assert.equal(await page.textContent(`${item(first, 10)} .word`), 'new');
    assert.equal(await page.textContent(`${item(first, 10)} .glyph`), '○');
    // The hostile description is shown as those characters, and is no element.
    assert.equal(await page.textContent(`${item(second, 2)} .description`), HOSTILE);
    assert.equal(await page.locator('#cards img').count(), 0);
    // All day: what is not done yet, by description.
    await waitForText(page, '#all-day', `3${HOSTILE}3green tea1${long}`);

    await fx.updater.step(first, 10, 'IN_PROGRESS');
    await waitForText(page, `${item(first, 10)} .word`, 'in progress');
    assert.equal(await page.textContent(`${item(first, 10)} .glyph`), '◐');
    assert.equal(await page.textContent(`${card(first)} .order-status`), 'in progress');
    await fx.updater.step(first, 10, 'DONE');
    await waitForText(page, `${item(first, 10)} .word`, 'done');
    assert.equal(await page.textContent(`${item(first, 10)} .glyph`), '●');
    await waitForText(page, '#all-day', `3${HOSTILE}1${long}1green tea`);

    await fx.updater.finish(first, [11]);
    await waitInPage(page, (id) => document.querySelector(`#ready [data-order-id="${id}"]`), first,
      () => document.querySelector('#ready').textContent);
    assert.equal(await page.locator(`#cards ${card(first)}`).count(), 0);
    assert.equal(await page.textContent(`#ready ${card(first)} .order-status`), 'READY');

    await fx.updater.deliver(first);
    await waitInPage(page, (id) => !document.querySelector(`[data-order-id="${id}"]`), first,
      () => document.body.textContent);
    assert.equal(await page.locator('#cards .card').count(), 1);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('ages are the orders\' own, also after a reload', async () => {
    const id = await fx.updater.newOrder([[1, 'slow stew', 1]]);
    const page = await openPage(fx.server, '/');
    const ageOf = () => page.textContent(`${card(id)} .age`);
    // Seconds pass on the page's clock: wait until the card is at least 2 s old.
    await waitInPage(page, (s) => /^00:0[2-9]$|^00:[1-5]\d$/.test(document.querySelector(s)?.textContent ?? ''),
      `${card(id)} .age`, (s) => document.querySelector(s)?.textContent);
    await page.reload();
    await waitForText(page, '#connection', 'connected');
    await waitInPage(page, (s) => document.querySelector(s) !== null, `${card(id)} .age`);
    const age = await ageOf();
    assert.match(age, /^00:(0[2-9]|[1-5]\d)$/, `a reloaded page starts from the order's age, not 00:00: ${age}`);
    await page.context().close();
  });

  test('warn and late marks follow the query\'s minutes', async () => {
    await fx.updater.newOrder([[1, 'soup', 1]]);
    const cases = [
      { query: '?warn=0&late=0', cls: 'late', mark: 'LATE' },
      { query: '?warn=0&late=5', cls: 'warn', mark: '0+ MIN' },
      { query: '?warn=5&late=9', cls: '', mark: '' },
      { query: '', cls: '', mark: '' },                // defaults: 10 and 20
      { query: '?warn=x&late=-1', cls: '', mark: '' }, // bad values: the defaults
    ];
    for (const c of cases) {
      const page = await openPage(fx.server, '/' + c.query);
      const last = '#cards .card:last-child';
      await waitInPage(page, (s) => document.querySelector(s)?.querySelector('.age').textContent !== '', last);
      const [classes, mark] = await page.$eval(last, (n) => [
        ['warn', 'late'].filter((name) => n.classList.contains(name)).join(' '),
        n.querySelector('.mark').textContent,
      ]);
      assert.equal(classes, c.cls, c.query);
      assert.equal(mark, c.mark, c.query);
      if (c.query === '') assert.equal(await page.textContent('#thresholds'), 'warn 10 min · late 20 min');
      await page.context().close();
    }
  });
});

describe('counter screen', () => {
  const fx = serverWithUpdater();

  test('numbers move from Preparing to Ready and leave when delivered', async () => {
    const a = await fx.updater.newOrder([[1, 'tea', 1]]);
    const page = await openPage(fx.server, '/counter');
    const b = await fx.updater.newOrder([[1, HOSTILE, 1]]);
    const column = (name) => page.$$eval(`#${name} .number`, (nodes) => nodes.map((n) => n.textContent));
    await waitForText(page, '#preparing', `${a}${b}`);
    assert.deepEqual(await column('ready'), []);
    await fx.updater.finish(a, [1]);
    await waitForText(page, '#ready', `${a}`);
    assert.deepEqual(await column('preparing'), [`${b}`]);
    await fx.updater.deliver(a);
    await waitForText(page, '#ready', '');
    assert.deepEqual(await column('preparing'), [`${b}`]);
    // Descriptions are not shown at all here.
    assert.equal((await page.textContent('body')).includes(HOSTILE), false);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('connection state', () => {
  test('shows reconnecting when the server goes and recovers by itself', async () => {
    const server = new ServerProcess();
    await server.start();
    try {
      const updater = await Updater.connect(server);
      const id = await updater.newOrder([[1, 'tea', 1]]);
      updater.close();
      const pages = [await openPage(server, '/'), await openPage(server, '/counter')];
      await waitInPage(pages[0], (s) => document.querySelector(s), card(id));
      await server.stop();
      // Within 5 s of losing the stream.
      for (const page of pages) await waitForText(page, '#connection', 'reconnecting', 5000);
      await server.start();
      for (const page of pages) await waitForText(page, '#connection', 'connected', 15000);
      // A new server without a store starts empty: the old card is gone.
      await waitInPage(pages[0], (s) => !document.querySelector(s), card(id));
      const again = await Updater.connect(server);
      const next = await again.newOrder([[1, 'rice', 1]]);
      again.close();
      await waitInPage(pages[1], (n) => document.querySelector('#preparing').textContent === String(n), next,
        () => document.querySelector('#preparing').textContent);
      for (const page of pages) await page.context().close();
    } finally {
      await server.dispose();
    }
  });
});

describe('screenshots', () => {
  let server;
  before(async () => {
    server = new ServerProcess();
    await server.start();
    const updater = await Updater.connect(server);
    const orders = [
      [[10, 'green tea', 2], [11, 'rice ball', 3]],
      [[1, 'miso soup', 1], [2, 'gyoza', 6], [3, 'green tea', 1]],
      [[1, 'ramen', 2]],
      [[1, 'rice ball', 1], [2, 'gyoza', 2]],
      [[1, 'double bacon burger NO ONIONS - allergy sesame', 1], [2, 'fries', 2]],
      [[1, 'salmon don', 1], [2, 'edamame', 1]],
    ];
    const ids = [];
    for (const items of orders) ids.push(await updater.newOrder(items));
    await updater.finish(ids[0], [10, 11]);
    await updater.step(ids[1], 1, 'IN_PROGRESS');
    await updater.step(ids[1], 1, 'DONE');
    await updater.step(ids[1], 2, 'IN_PROGRESS');
    await updater.step(ids[3], 1, 'IN_PROGRESS');
    await updater.finish(ids[5], [1, 2]);
    await updater.step(ids[4], 2, 'IN_PROGRESS');
    updater.close();
  });
  after(async () => {
    await server?.dispose();
  });

  const screens = [
    { name: 'kitchen-1920x1080.png', target: '/', viewport: { width: 1920, height: 1080 } },
    { name: 'kitchen-marks-1280x800.png', target: '/?warn=0&late=60', viewport: { width: 1280, height: 800 } },
    { name: 'kitchen-1280x800.png', target: '/', viewport: { width: 1280, height: 800 } },
    { name: 'counter-1920x1080.png', target: '/counter', viewport: { width: 1920, height: 1080 } },
    { name: 'counter-1280x800.png', target: '/counter', viewport: { width: 1280, height: 800 } },
  ];
  for (const screen of screens) {
    test(`${screen.name}: fits its width`, async () => {
      const page = await openPage(server, screen.target, screen.viewport);
      await waitInPage(page, () => document.querySelectorAll('[data-order-id]').length === 6);
      // Usable means nothing to scroll sideways.
      const [scrollWidth, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(scrollWidth <= width, `${scrollWidth} > ${width}`);
      // Nor anything cut inside a card's head (order number, status, mark, age).
      const cut = await page.$$eval('.card-head', (heads) =>
        heads.filter((h) => h.scrollWidth > h.clientWidth).map((h) => h.textContent));
      assert.deepEqual(cut, []);
      await page.screenshot({ path: path.join(screenshotDir, screen.name) });
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});
