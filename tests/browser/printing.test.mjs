// Printing from the kitchen page in a real browser (the system's chromium),
// against the real server and the tests' fake ticket printer (the
// build's fake_printer program): a red header line while the printer
// cannot print, gone once it prints again, and the chosen card's Print
// tool for a logged-in cook. Every wait is bounded; nothing here measures time.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ServerProcess, Updater, binaryDir, freePort, screenshotDir, sharedBrowser, waitForText, waitInPage } from './support.mjs';

const chromium = sharedBrowser();

// The fake printer program, commanded a line at a time on its input.
class FakePrinterProcess {
  async start() {
    this.child = spawn(path.join(binaryDir, 'fake_printer'), [String(await freePort())], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.lines = [];
    this.waiting = [];
    let buffer = '';
    this.child.stdout.on('data', (data) => {
      buffer += data;
      for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        const waiter = this.waiting.shift();
        if (waiter) waiter(line);
        else this.lines.push(line);
      }
    });
    const first = await this.nextLine();
    const match = /^listening on (.+)$/.exec(first);
    if (!match) throw new Error('fake printer did not start: ' + first);
    this.address = match[1];
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  async command(line) {
    this.child.stdin.write(line + '\n');
    return this.nextLine();
  }

  async tickets() {
    return Number(await this.command('tickets'));
  }

  // Until it has printed n tickets (bounded).
  async waitForTickets(n) {
    for (let i = 0; i < 100; ++i) {
      if ((await this.tickets()) >= n) return;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.fail(`the printer printed ${await this.tickets()} tickets, not ${n}`);
  }

  stop() {
    this.child.stdin.end();
  }
}

describe('printing from the kitchen page', () => {
  const printer = new FakePrinterProcess();
  let server;
  let updater;
  before(async () => {
    await printer.start();
    server = new ServerProcess();
    const printers = path.join(server.dir, 'printers');
    writeFileSync(printers, `grill ${printer.address}\n`);
    server.env = { ORDERBOARD_PRINTERS: printers, ORDERBOARD_PRINT_RETRY_MS: '100' };
    await server.start();
    updater = await Updater.connect(server);
  });
  after(async () => {
    updater?.close();
    await server?.dispose();
    printer.stop();
  });

  test('a printer that cannot print shows in red until it prints again; Print prints a card again', async () => {
    const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(String(error)));
    await page.goto(server.url + '/');
    await waitForText(page, '#connection', 'connected');
    const id = await updater.newOrder([[1, 'burger', 2]]);
    await printer.waitForTickets(1);
    assert.equal(await page.isVisible('#printers'), false);
    // Not logged in: no tools, so no Print.
    await waitInPage(page, (s) => document.querySelector(s), `[data-order-id="${id}"]`);
    await page.click(`[data-order-id="${id}"] .order-id`);
    assert.equal(await page.isVisible('.tools .print'), false);

    await page.click('#login-open');
    await page.fill('#login-user', 'alice');
    await page.fill('#login-password', 'secret');
    await page.press('#login-password', 'Enter');
    await waitInPage(page, () => document.body.classList.contains('logged-in'));
    await page.click(`[data-order-id="${id}"] .order-id`);
    await waitInPage(page, (s) => document.querySelector(s)?.offsetParent != null, '.tools .print');
    await page.click('.tools .print');
    await waitForText(page, '#answer', `#${id} printing on grill`);
    await printer.waitForTickets(2);

    assert.equal(await printer.command('off'), 'ok');
    await updater.newOrder([[1, 'fries', 1]]);
    await waitForText(page, '#printers', 'printer grill offline, 1 waiting', 15000);
    const color = await page.$eval('#printers', (node) => getComputedStyle(node).backgroundColor);
    assert.notEqual(color, 'rgba(0, 0, 0, 0)');
    await page.screenshot({ path: path.join(screenshotDir, 'kitchen-printer-offline.png') });
    assert.equal(await printer.command('on'), 'ok');
    await printer.waitForTickets(3);
    await waitInPage(page, () => document.getElementById('printers').hidden, undefined, undefined, 15000);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
