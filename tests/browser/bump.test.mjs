// Changing orders from the pages in a real browser (the system's chromium):
// logging in, bumping items by touch and by keyboard alone, delivering a
// READY order after its confirm, the chimes, and the counter's new-order
// form, against the real server while an updater works over TCP. Every
// wait is bounded; nothing here measures time.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  ServerProcess, Updater, serverWithUpdater, sharedBrowser, screenshotDir, waitForText, waitInPage, waitSettled,
} from './support.mjs';

const chromium = sharedBrowser();

async function openPage(server, target) {
  const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(String(error)));
  page.on('console', (message) => {
    // A refused login or write is logged by the browser as a failed load: expected here.
    if (message.type() === 'error' && !/status of 40\d/.test(message.text())) page.problems.push(message.text());
  });
  await page.goto(server.url + target);
  await waitForText(page, '#connection', 'connected');
  return page;
}

async function logIn(page, password = 'secret') {
  await page.click('#login-open');
  await page.fill('#login-user', 'alice');
  await page.fill('#login-password', password);
  await page.press('#login-password', 'Enter');
}

const card = (id) => `[data-order-id="${id}"]`;
const item = (orderId, itemId) => `${card(orderId)} [data-item-id="${itemId}"]`;
const focusedCard = () => document.activeElement?.dataset?.orderId ?? null;

describe('kitchen bump', () => {
  const fx = serverWithUpdater();

  test('without a login nothing on the board changes an order', async () => {
    const page = await openPage(fx.server, '/');
    const writes = [];
    page.on('request', (request) => {
      if (request.method() !== 'GET') writes.push(`${request.method()} ${request.url()}`);
    });
    const id = await fx.updater.newOrder([[1, 'tea', 1], [2, 'rice', 1]]);
    await waitSettled(page, item(id, 1));
    await page.tap(item(id, 1));
    await page.keyboard.press('1');
    await page.keyboard.press('Enter');
    // A change made after the taps that the page hears of through its
    // stream: once the page shows it, it has handled the taps and what came
    // after them, so a write they started has been sent by then, and the
    // server has answered it.
    await fx.updater.step(id, 2, 'IN_PROGRESS');
    await waitForText(page, `${item(id, 2)} .word`, 'in progress');
    // The page says why nothing happened.
    assert.equal(await page.textContent('#answer'), 'Log in to change orders ("Log in", top right)');
    // Nothing was sent, and the server's state agrees: the tapped item is
    // still NEW there and on the page.
    assert.deepEqual(writes, []);
    const order = await (await fetch(`${fx.server.url}/api/orders/${id}`)).json();
    assert.deepEqual(order.items.map((i) => i.status), ['NEW', 'IN_PROGRESS']);
    assert.equal(await page.textContent(`${item(id, 1)} .word`), 'new');
    assert.equal(await page.isVisible('#login-open'), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains('can-bump')), false);
    // A wrong password is refused with the server's words.
    await logIn(page, 'wrong');
    await waitForText(page, '#answer', 'invalid username/password');
    assert.equal(await page.isVisible('#logged-in'), false);
    await fx.updater.finish(id, [1]);
    await fx.updater.step(id, 2, 'DONE');
    await fx.updater.deliver(id);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('taps move items one step each; a READY card is delivered after its confirm', async () => {
    const page = await openPage(fx.server, '/');
    await logIn(page);
    await waitForText(page, '#user-name', 'alice');
    const id = await fx.updater.newOrder([[10, 'green tea', 2], [11, 'rice ball', 1]]);
    await waitSettled(page, item(id, 10));

    await page.tap(item(id, 10));
    await waitForText(page, `${item(id, 10)} .word`, 'in progress');
    await waitForText(page, '#answer', `#${id}: green tea in progress`);
    await waitSettled(page, item(id, 10));
    await page.tap(item(id, 10));
    await waitForText(page, `${item(id, 10)} .word`, 'done');
    // The stream may show the step before the tap's request has its
    // answer; that answer would then replace the one awaited next.
    await waitForText(page, '#answer', `#${id}: green tea done`);
    // A done item has no further step: the server is not asked.
    await page.tap(item(id, 10));
    await waitForText(page, '#answer', `#${id}: green tea is done already`);
    // The updater's own step shows too, and a tap goes on from there.
    await fx.updater.step(id, 11, 'IN_PROGRESS');
    await waitForText(page, `${item(id, 11)} .word`, 'in progress');
    await page.tap(item(id, 11));
    await waitForText(page, '#answer', `#${id}: rice ball done`);
    await waitSettled(page, `#ready ${card(id)}`);

    // Deliver asks first; cancel keeps the order.
    await page.tap(`#ready ${card(id)} .deliver`);
    assert.equal(await page.isVisible(`#ready ${card(id)} .confirm`), true);
    await page.tap(`#ready ${card(id)} .cancel`);
    assert.equal(await page.isVisible(`#ready ${card(id)} .deliver`), true);
    await page.tap(`#ready ${card(id)} .deliver`);
    await page.tap(`#ready ${card(id)} .confirm`);
    await waitInPage(page, (s) => !document.querySelector(s), card(id), () => document.body.textContent);
    await waitForText(page, '#answer', `#${id} delivered`);
    const open = await (await fetch(`${fx.server.url}/api/orders`)).json();
    assert.equal(open.orders.some((o) => o.order_id === id), false);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('the keyboard alone chooses, bumps and delivers, with a visible focus', async () => {
    const page = await openPage(fx.server, '/');
    await logIn(page);
    await waitForText(page, '#user-name', 'alice');
    const first = await fx.updater.newOrder([[1, 'soup', 1]]);
    const second = await fx.updater.newOrder([[1, 'ramen', 1], [2, 'gyoza', 3]]);
    await waitInPage(page, (s) => document.querySelector(s), card(second));
    // Leave the form: from here on only keys.
    await page.focus('body');
    await page.keyboard.press('2');
    assert.equal(await page.evaluate(focusedCard), String(second));
    const outline = await page.$eval(card(second), (n) => getComputedStyle(n).outlineStyle);
    assert.equal(outline, 'solid');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(focusedCard), String(first));
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(focusedCard), String(second));

    // Enter moves the card's next item; Space does the same. The stream
    // may show a step before its request has its answer, and a key for an
    // item whose request is still out is ignored: each answer is awaited.
    const steps = [['Enter', 1, 'ramen', 'in progress'], [' ', 1, 'ramen', 'done'],
      ['Enter', 2, 'gyoza', 'in progress'], ['Enter', 2, 'gyoza', 'done']];
    for (const [key, itemId, description, word] of steps) {
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      await waitForText(page, `${item(second, itemId)} .word`, word);
      await waitForText(page, '#answer', `#${second}: ${description} ${word}`);
    }
    await waitInPage(page, (s) => document.querySelector(s), `#ready ${card(second)}`);
    // Still chosen in the READY area; D asks, Esc cancels, D and Enter deliver.
    assert.equal(await page.evaluate(focusedCard), String(second));
    await page.keyboard.press('d');
    assert.equal(await page.isVisible(`#ready ${card(second)} .confirm`), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible(`#ready ${card(second)} .confirm`), false);
    await page.keyboard.press('d');
    await page.screenshot({ path: path.join(screenshotDir, 'kitchen-bump-1280x800.png') });
    await page.keyboard.press('Enter');
    await waitInPage(page, (s) => !document.querySelector(s), card(second), () => document.body.textContent);
    await waitForText(page, '#answer', `#${second} delivered`);
    await fx.updater.finish(first, [1]);
    await waitInPage(page, (s) => document.querySelector(s), `#ready ${card(first)}`);
    await fx.updater.deliver(first);
    await waitInPage(page, (s) => !document.querySelector(s), card(first));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a new order chimes once sound is on, and is announced; sound on is remembered', async () => {
    const page = await openPage(fx.server, '/');
    const quiet = await fx.updater.newOrder([[1, 'quiet tea', 1]]);
    await waitForText(page, '#announce', `New order ${quiet}`);
    await waitInPage(page, () => [...document.querySelectorAll('.description')].some((n) => n.textContent === 'quiet tea'));
    assert.equal(await page.getAttribute('#sound', 'data-chimes'), '0');
    await page.click('#sound');
    assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'true');
    await fx.updater.newOrder([[1, 'loud tea', 1]]);
    await waitInPage(page, () => document.querySelector('#sound').dataset.chimes === '1');
    await page.reload();
    await waitForText(page, '#connection', 'connected');
    assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'true');
    await page.click('#sound');
    await page.reload();
    await waitForText(page, '#connection', 'connected');
    assert.equal(await page.getAttribute('#sound', 'aria-pressed'), 'false');
    await page.context().close();
  });

  test('Tab reaches every card, and a card reached so is the chosen one', async () => {
    const page = await openPage(fx.server, '/');
    const ids = [await fx.updater.newOrder([[1, 'tab one', 1]]), await fx.updater.newOrder([[1, 'tab two', 1]])];
    await waitInPage(page, (s) => document.querySelector(s), card(ids[1]));
    await page.focus('body');
    const reached = new Set();
    for (let press = 0; press < 30 && reached.size < ids.length; ++press) {
      await page.keyboard.press('Tab');
      const id = await page.evaluate(focusedCard);
      if (id !== null && ids.includes(Number(id))) {
        reached.add(Number(id));
        assert.equal(await page.$eval(card(id), (n) => n.classList.contains('selected')), true);
      }
    }
    assert.deepEqual([...reached].sort(), ids);
    for (const id of ids) {
      await fx.updater.finish(id, [1]);
      await fx.updater.deliver(id);
    }
    await page.context().close();
  });
});

describe('actions while the stream is lost', () => {
  test('are disabled while the stream is lost', async () => {
    const server = new ServerProcess();
    await server.start();
    try {
      const updater = await Updater.connect(server);
      const id = await updater.newOrder([[1, 'tea', 1]]);
      await updater.finish(id, [1]);
      updater.close();
      const page = await openPage(server, '/');
      await logIn(page);
      await waitForText(page, '#user-name', 'alice');
      const deliver = `#ready ${card(id)} .deliver`;
      await waitInPage(page, (s) => document.querySelector(s) && !document.querySelector(s).disabled, deliver);
      await server.stop();
      await waitForText(page, '#connection', 'reconnecting');
      assert.equal(await page.$eval(deliver, (b) => b.disabled), true);
      assert.equal(await page.evaluate(() => document.body.classList.contains('can-bump')), false);
      await page.context().close();
    } finally {
      await server.dispose();
    }
  });
});

describe('counter', () => {
  const fx = serverWithUpdater();

  test('a logged-in counter enters an order; a ready order chimes', async () => {
    const page = await openPage(fx.server, '/counter?staff');
    assert.equal(await page.isVisible('#new-order'), false);
    await logIn(page);
    await waitForText(page, '#user-name', 'alice');
    await waitInPage(page, () => !document.querySelector('#new-order').hidden);
    await page.fill('#new-items li:nth-child(1) .new-description', 'green tea');
    await page.fill('#new-items li:nth-child(1) .new-quantity', '2');
    await page.click('#add-item');
    await page.fill('#new-items li:nth-child(2) .new-description', 'rice ball');
    await page.click('#send-order');
    await waitInPage(page, () => /^Created order \d+$/.test(document.querySelector('#answer').textContent),
      undefined, () => document.querySelector('#answer').textContent);
    const id = Number((await page.textContent('#answer')).split(' ').pop());
    await waitForText(page, '#preparing', String(id));
    const order = await (await fetch(`${fx.server.url}/api/orders/${id}`)).json();
    assert.deepEqual(order.items.map((i) => [i.item_id, i.description, i.quantity, i.status]),
      [[1, 'green tea', 2, 'NEW'], [2, 'rice ball', 1, 'NEW']]);
    // The form is fresh again; a refused order shows the server's words.
    assert.equal(await page.locator('#new-items li').count(), 1);
    await page.fill('#new-items li:nth-child(1) .new-description', 'tea: large '.repeat(8));
    await page.click('#send-order');
    await waitForText(page, '#answer', 'items[0].description: must be 1 to 80 characters');

    await page.click('#sound');
    await fx.updater.finish(id, [1, 2]);
    await waitForText(page, '#ready', String(id));
    await waitInPage(page, () => document.querySelector('#sound').dataset.chimes === '1');
    // Logged out, the form goes.
    await page.click('#logout');
    await waitInPage(page, () => document.querySelector('#new-order').hidden);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
