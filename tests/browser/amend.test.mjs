// Bumps that forgive a slip, in a real browser (the system's chromium): a
// second tap that would land on the card that slid under the finger, the
// Undo after a bump (sent as a correction), a delivered order recalled, an
// order voided with a reason; after each, a TCP display and the page agree
// with the server's board. Every wait is bounded; nothing here measures time.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
  Display, api, boardState, serverWithUpdater, sharedBrowser, screenshotDir, waitForText, waitInPage, waitSettled,
} from './support.mjs';

const chromium = sharedBrowser();

async function openPage(server, target = '/') {
  const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error' && !/status of 409/.test(message.text())) page.problems.push(message.text());
  });
  // Every write the page makes, with its body.
  page.writes = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && !request.url().endsWith('/api/login')) {
      page.writes.push([new URL(request.url()).pathname, JSON.parse(request.postData() || 'null')]);
    }
  });
  await page.goto(server.url + target);
  await waitForText(page, '#connection', 'connected');
  await page.click('#login-open');
  await page.fill('#login-user', 'alice');
  await page.fill('#login-password', 'secret');
  await page.press('#login-password', 'Enter');
  await waitForText(page, '#user-name', 'alice');
  return page;
}

const card = (id) => `[data-order-id="${id}"]`;
const item = (orderId, itemId) => `${card(orderId)} [data-item-id="${itemId}"]`;

// True if the page's board, in the TCP display's shape (see
// Display.state), is expected (a JSON text); else, with describe, what it
// shows. Run in the page, so all in one function.
function pageShows([expected, describe]) {
  const shown = JSON.stringify([...document.querySelectorAll('.board .card:not(.voided)')]
    .map((node) => [Number(node.dataset.orderId), node.dataset.status,
      [...node.querySelectorAll('.item')].map((row) => [Number(row.dataset.itemId), row.dataset.status])
        .sort((a, b) => a[0] - b[0])])
    .sort((a, b) => a[0] - b[0]));
  return describe ? shown : shown === expected;
}

// The server's board, the TCP display's and the page's are the same.
async function agree(server, display, page) {
  const board = JSON.stringify(await boardState(server));
  await display.waitFor(JSON.parse(board));
  try {
    await page.waitForFunction(pageShows, [board, false], { timeout: 10000, polling: 100 });
  } catch (error) {
    throw new Error(`the page shows ${await page.evaluate(pageShows, [board, true])}, not ${board}`);
  }
}

describe('bumps that can be taken back', () => {
  const fx = serverWithUpdater();

  test('a double tap bumps only one order: the card that slid under the finger ignores it', async () => {
    const display = await Display.connect(fx.server);
    const a = await fx.updater.newOrder([[1, 'tea', 1]]);
    const b = await fx.updater.newOrder([[1, 'rice', 1]]);
    await fx.updater.step(a, 1, 'IN_PROGRESS');
    const page = await openPage(fx.server);
    await waitSettled(page, item(b, 1));
    await waitSettled(page, item(a, 1));
    // The second tap comes where the first one was, as soon as the first
    // one's card has gone to READY and the next card took its place.
    const box = await page.locator(item(a, 1)).boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.evaluate(([id, px, py]) => {
      const observer = new MutationObserver(() => {
        if (!document.querySelector(`#ready [data-order-id="${id}"]`)) return;
        observer.disconnect();
        const under = document.elementFromPoint(px, py);
        window.secondTap = under.closest('.card')?.dataset.orderId ?? 'nothing';
        under.click();
        // The page's answer to it (the first tap's answer may come later).
        window.secondAnswer = document.querySelector('#answer').textContent;
      });
      observer.observe(document.querySelector('.board'), { childList: true, subtree: true });
    }, [a, x, y]);
    // The first tap's answer may come before the card moves or after it,
    // so the answer line may end on either: its reply is awaited instead.
    const firstReply = page.waitForResponse((r) => r.url().endsWith(`/api/orders/${a}/items/1/status`));
    await page.touchscreen.tap(x, y);
    await waitInPage(page, () => window.secondTap !== undefined);
    assert.equal(await page.evaluate(() => window.secondTap), String(b));
    assert.equal(await page.evaluate(() => window.secondAnswer), `#${b} just moved: tap again`);
    assert.equal((await firstReply).status(), 200);
    assert.deepEqual(page.writes, [[`/api/orders/${a}/items/1/status`, { status: 'DONE' }]]);
    await agree(fx.server, display, page);
    assert.equal((await api(fx.server, 'GET', `/api/orders/${b}`)).body.items[0].status, 'NEW');
    // Once it has stayed put, a tap on it counts.
    await waitSettled(page, item(b, 1));
    await page.touchscreen.tap(x, y);
    await waitForText(page, `${item(b, 1)} .word`, 'in progress');
    await fx.updater.step(b, 1, 'DONE');
    for (const id of [a, b]) await fx.updater.deliver(id);
    await agree(fx.server, display, page);
    display.close();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('Undo (its button or U) steps an item back with a correction, reopening a ready order', async () => {
    const display = await Display.connect(fx.server);
    const id = await fx.updater.newOrder([[1, 'soup', 1], [2, 'bread', 2]]);
    const page = await openPage(fx.server);
    await waitSettled(page, item(id, 1));
    await page.tap(item(id, 1));
    await waitForText(page, `${item(id, 1)} .word`, 'in progress');
    assert.equal(await page.isVisible('#undo'), true);
    await page.click('#undo');
    await waitForText(page, `${item(id, 1)} .word`, 'new');
    await waitForText(page, '#answer', `undone: #${id} soup`);
    assert.equal(await page.isVisible('#undo'), false);
    assert.deepEqual(page.writes.slice(-1), [[`/api/orders/${id}/items/1/status`, { status: 'NEW', correction: true }]]);
    await agree(fx.server, display, page);

    // The last item done makes the order ready; U takes it back to the board.
    await fx.updater.finish(id, [1]);
    await fx.updater.step(id, 2, 'IN_PROGRESS');
    await waitForText(page, `${item(id, 2)} .word`, 'in progress');
    await page.focus('body');
    await page.keyboard.press('1');
    await page.keyboard.press('Enter');
    await waitInPage(page, (s) => document.querySelector(s), `#ready ${card(id)}`);
    await waitForText(page, '#answer', `#${id}: bread done`);
    await page.keyboard.press('u');
    await waitInPage(page, (s) => document.querySelector(s), `#cards ${card(id)}`);
    assert.equal(await page.textContent(`${item(id, 2)} .word`), 'in progress');
    assert.deepEqual(page.writes.slice(-1), [[`/api/orders/${id}/items/2/status`, { status: 'IN_PROGRESS', correction: true }]]);
    assert.equal((await api(fx.server, 'GET', `/api/orders/${id}`)).body.status, 'IN_PROGRESS');
    await agree(fx.server, display, page);
    await fx.updater.step(id, 2, 'DONE');
    await fx.updater.deliver(id);
    await agree(fx.server, display, page);
    display.close();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a delivery is undone by a recall; the recent list recalls a delivered order', async () => {
    const display = await Display.connect(fx.server);
    const id = await fx.updater.newOrder([[1, 'noodles', 1]]);
    await fx.updater.finish(id, [1]);
    const page = await openPage(fx.server);
    await waitSettled(page, `#ready ${card(id)}`);
    await page.tap(`#ready ${card(id)} .deliver`);
    await page.tap(`#ready ${card(id)} .confirm`);
    await waitInPage(page, (s) => !document.querySelector(s), card(id));
    await agree(fx.server, display, page);
    await page.click('#undo');
    await waitInPage(page, (s) => document.querySelector(s), `#ready ${card(id)}`);
    assert.deepEqual(page.writes.slice(-1), [[`/api/orders/${id}/recall`, {}]]);
    await agree(fx.server, display, page);

    // Delivered again, then recalled from the list of recent deliveries.
    await fx.updater.deliver(id);
    await waitInPage(page, (s) => !document.querySelector(s), card(id));
    await page.click('#recent-open');
    await waitInPage(page, (s) => document.querySelector(s), `#recent-list ${card(id)}`, () => document.querySelector('#recent').textContent);
    assert.match(await page.textContent(`#recent-list ${card(id)}`), /1× noodles/);
    await page.screenshot({ path: path.join(screenshotDir, 'kitchen-recent-1280x800.png') });
    await page.click(`#recent-list ${card(id)} .recall`);
    await waitInPage(page, (s) => document.querySelector(s), `#ready ${card(id)}`);
    await waitForText(page, '#answer', `#${id} recalled`);
    await waitInPage(page, (s) => !document.querySelector(s), `#recent-list ${card(id)}`);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#recent'), false);
    await agree(fx.server, display, page);
    await fx.updater.deliver(id);
    await agree(fx.server, display, page);
    display.close();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a void with a reason marks the card voided, then takes it off every board', async () => {
    const display = await Display.connect(fx.server);
    const id = await fx.updater.newOrder([[1, 'pizza', 1]]);
    const kept = await fx.updater.newOrder([[1, 'pasta', 1]]);
    const page = await openPage(fx.server);
    const counter = await (await chromium.browser.newContext()).newPage();
    await counter.goto(fx.server.url + '/counter');
    await waitForText(counter, '#preparing', `${id}${kept}`);
    await waitSettled(page, card(id));
    await page.click(`${card(id)} .order-id`);
    await waitForText(page, '.tools-label', `#${id}`);
    await page.click('.void-open');
    await waitInPage(page, () => !document.querySelector('#void-form').hidden);
    // No reason, no void.
    await page.click('.void-confirm');
    assert.equal(page.writes.length, 0);
    await page.click('.void-quick-reason >> text=rung in twice');
    await page.click('.void-confirm');
    await waitInPage(page, (s) => document.querySelector(s)?.classList.contains('voided'), card(id));
    assert.equal(await page.textContent(`${card(id)} .void-note`), 'voided: rung in twice');
    assert.deepEqual(page.writes, [[`/api/orders/${id}/void`, { reason: 'rung in twice' }]]);
    await page.screenshot({ path: path.join(screenshotDir, 'kitchen-voided-1280x800.png') });
    // Gone from the server, the TCP display, the counter; then from the board.
    assert.equal((await api(fx.server, 'GET', `/api/orders/${id}`)).status, 404);
    await waitForText(counter, '#preparing', `${kept}`);
    await waitInPage(page, (s) => !document.querySelector(s), card(id));
    await agree(fx.server, display, page);
    await fx.updater.finish(kept, [1]);
    await fx.updater.deliver(kept);
    await agree(fx.server, display, page);
    display.close();
    assert.deepEqual(page.problems, []);
    await counter.context().close();
    await page.context().close();
  });
});
