'use strict';
// The kitchen's ticket printers on the board: a red line in the header for
// each printer that cannot print now ("printer grill offline, 3 waiting"),
// and the Print action among the chosen card's tools, which prints its
// ticket again on the printers of its stations (POST
// /api/orders/ID/print). Without printers (an empty /api/printers)
// nothing shows and nothing more is asked.

const PRINTERS_POLL_MS = 5000;

// What the header says of one printer, or '' while it prints.
function printerProblem(printer) {
  const waiting = printer.waiting > 0 ? `, ${printer.waiting} waiting` : '';
  if (printer.state === 'offline') return `printer ${printer.name} offline${waiting}`;
  if (printer.state === 'paper out') return `printer ${printer.name} out of paper${waiting}`;
  return '';
}

class PrinterStates {
  // node: the header's element for the problems.
  constructor(node) {
    this.node = node;
    this.printers = [];
  }

  async refresh() {
    let printers = null;
    try {
      const response = await fetch('/api/printers', { cache: 'no-store' });
      if (response.ok) printers = (await response.json()).printers;
    } catch (error) {
      // The stream's own state tells of a lost server; try again later.
    }
    if (Array.isArray(printers)) {
      this.show(printers);
      if (printers.length === 0) return;  // printing is off
    }
    setTimeout(() => this.refresh(), PRINTERS_POLL_MS);
  }

  show(printers) {
    this.printers = printers;
    document.body.classList.toggle('has-printers', printers.length > 0);
    const problems = printers.map(printerProblem).filter((text) => text !== '');
    this.node.textContent = problems.join(' · ');
    this.node.hidden = problems.length === 0;
  }
}

// The Print button of the chosen card's tools (shown only with printers).
function printButton() {
  const button = element('button', 'print', 'Print');
  button.type = 'button';
  return button;
}

// Prints order orderId's ticket again; answer tells where it went.
async function printOrder(session, orderId, answer) {
  const result = await session.post(`/api/orders/${orderId}/print`, {});
  answer(result.ok ? `#${orderId} printing on ${result.body.printers.join(', ')}` : result.body.error, result.ok);
}
