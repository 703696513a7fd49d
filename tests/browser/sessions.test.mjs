// Logins that outlast the server in a real browser (the system's chromium):
// a page logged in with a password and one opened with a device token
// (#token=...) carry on across a restart of the server without anyone
// touching them; a page whose session is gone says so with the login
// form, never a stale "Log out". Every wait is bounded; nothing here
// measures time.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import { ServerProcess, Updater, sharedBrowser, waitForText, waitInPage, waitSettled } from './support.mjs';

const chromium = sharedBrowser();

async function openPage(server, target) {
  const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(String(error)));
  page.on('console', (message) => {
    // Refused writes and a server that goes away show as failed loads
    // (401, a stream cut or refused while it restarts): expected here;
    // anything else the page says is a fault.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource:')) {
      page.problems.push(message.text());
    }
  });
  await page.goto(server.url + target);
  await waitForText(page, '#connection', 'connected');
  return page;
}

const item = (orderId, itemId) => `[data-order-id="${orderId}"] [data-item-id="${itemId}"]`;

// Until the header shows user logged in (and no login button).
async function waitLoggedIn(page, user) {
  await waitForText(page, '#user-name', user);
  await waitInPage(
    page,
    () => !document.getElementById('logged-in').hidden && document.getElementById('login-open').hidden,
    null,
    () => document.getElementById('session').innerText,
  );
}

// A restart as a service manager makes it: stopped, started on the same
// ports; the page sees its stream go and come back.
async function restart(server, page) {
  await server.stop('SIGTERM');
  await waitInPage(page, () => document.getElementById('connection').textContent !== 'connected', null,
    () => document.getElementById('connection').textContent);
  await server.start();
  await waitForText(page, '#connection', 'connected');
}

// A tap on the item, and the server's word that it moved.
async function bumpAndCheck(server, page, orderId, itemId, status) {
  await waitSettled(page, item(orderId, itemId));
  await page.tap(item(orderId, itemId));
  await waitForText(page, `${item(orderId, itemId)} .word`, status === 'IN_PROGRESS' ? 'in progress' : 'done');
  const order = await (await fetch(`${server.url}/api/orders/${orderId}`)).json();
  assert.equal(order.items.find((i) => i.item_id === itemId).status, status);
}

describe('logins across a restart', () => {
  test('a page logged in with a password and one with a device token carry on', async () => {
    const server = new ServerProcess();
    server.env = { ORDERBOARD_DATABASE: path.join(server.dir, 'orders.db') };
    const token = server.addToken('alice', 'bump-1');
    await server.start();
    try {
      let updater = await Updater.connect(server);
      const id = await updater.newOrder([[1, 'tea', 1], [2, 'rice', 1]]);
      updater.close();

      const person = await openPage(server, '/');
      await person.click('#login-open');
      await person.fill('#login-user', 'alice');
      await person.fill('#login-password', 'secret');
      await person.press('#login-password', 'Enter');
      await waitLoggedIn(person, 'alice');

      const device = await openPage(server, `/#token=${token}`);
      await waitLoggedIn(device, 'alice');
      // The token left the address: its history entry was replaced.
      assert.equal(new URL(device.url()).hash, '');
      assert.equal(await device.evaluate(() => window.location.href.includes('obt_')), false);

      await restart(server, person);
      await waitForText(device, '#connection', 'connected');
      // Nobody typed anything: both still logged in, and their taps count.
      await waitLoggedIn(person, 'alice');
      await waitLoggedIn(device, 'alice');
      await bumpAndCheck(server, person, id, 1, 'IN_PROGRESS');
      await bumpAndCheck(server, device, id, 2, 'IN_PROGRESS');

      // And again, as an upgrade would restart it.
      await restart(server, device);
      await bumpAndCheck(server, device, id, 1, 'DONE');
      assert.equal(await device.isVisible('#login-form'), false);

      updater = await Updater.connect(server);
      await updater.step(id, 2, 'DONE');
      await updater.deliver(id);
      updater.close();
      assert.deepEqual(person.problems, []);
      assert.deepEqual(device.problems, []);
      await person.context().close();
      await device.context().close();
    } finally {
      await server.dispose();
    }
  });

  test('a page whose session is gone shows the login form and why, not "Log out"', async () => {
    // No database nor state directory: a restart forgets every session.
    const server = new ServerProcess();
    const token = server.addToken('alice', 'bump-1');
    await server.start();
    try {
      const page = await openPage(server, `/#token=${token}`);
      await waitLoggedIn(page, 'alice');
      await restart(server, page);
      await waitForText(page, '#answer', 'session ended: not known to this server');
      assert.equal(await page.isVisible('#logged-in'), false);
      assert.equal(await page.isVisible('#logout'), false);
      assert.equal(await page.isVisible('#login-form'), true);

      // A refused device token says so too.
      const wrong = await openPage(server, '/#token=obt_' + '0'.repeat(64));
      await waitForText(wrong, '#answer', 'device token refused: invalid device token');
      assert.equal(await wrong.isVisible('#login-form'), true);
      await wrong.context().close();

      // A token removed while its page is open: the next tap learns that
      // its session ended at the reload.
      const again = await openPage(server, `/#token=${token}`);
      await waitLoggedIn(again, 'alice');
      const updater = await Updater.connect(server);
      const id = await updater.newOrder([[1, 'tea', 1]]);
      await waitSettled(again, item(id, 1));
      server.removeToken('bump-1');
      await server.reload();
      await again.tap(item(id, 1));
      await waitForText(again, '#answer', 'session ended: device token removed');
      assert.equal(await again.isVisible('#logout'), false);
      assert.equal(await again.isVisible('#login-form'), true);
      const order = await (await fetch(`${server.url}/api/orders/${id}`)).json();
      assert.equal(order.items[0].status, 'NEW');
      await updater.finish(id, [1]);
      await updater.deliver(id);
      updater.close();
      assert.deepEqual(page.problems, []);
      assert.deepEqual(again.problems, []);
      await page.context().close();
      await again.context().close();
    } finally {
      await server.dispose();
    }
  });
});
