// Drives a headless Chromium over the DevTools protocol as a reader of the
// Swagger page would: opens the page at an operation (its deep link, which
// expands it), clicks "Try it out", then "Execute", and prints the status
// code that the page shows for the answer (or what went wrong) as one JSON
// line.
//
//   node --experimental-websocket swagger_try_it_out.mjs DEVTOOLS_PORT PAGE_URL TAG OPERATION_ID
const [devtoolsPort, pageURL, tag, operationId] = process.argv.slice(2);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pageSocket() {
  for (let tries = 0; tries < 100; ++tries) {
    try {
      const targets = await (await fetch(`http://127.0.0.1:${devtoolsPort}/json/list`)).json();
      const page = targets.find((t) => t.type === 'page');
      if (page) return page.webSocketDebuggerUrl;
    } catch {}
    await sleep(100);
  }
  throw new Error('no page target');
}

const socket = new WebSocket(await pageSocket());
await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
let nextId = 0;
const pending = new Map();
const consoleLines = [];
socket.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (message.id !== undefined && pending.has(message.id)) {
    pending.get(message.id)(message);
    pending.delete(message.id);
  } else if (message.method === 'Runtime.consoleAPICalled' || message.method === 'Log.entryAdded') {
    consoleLines.push(JSON.stringify(message.params).slice(0, 500));
  }
};
const send = (method, params = {}) => new Promise((resolve) => {
  const id = ++nextId;
  pending.set(id, resolve);
  socket.send(JSON.stringify({ id, method, params }));
});
const evaluate = async (expression) => (await send('Runtime.evaluate', { expression, returnByValue: true })).result?.result?.value;

// Polls expression (a script that returns a value or null) until it yields.
async function until(expression, what, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    const value = await evaluate(expression);
    if (value !== null && value !== undefined && value !== false) return value;
  }
  throw new Error(`timed out waiting for ${what}`);
}

let outcome;
try {
  await send('Runtime.enable');
  await send('Log.enable');
  await send('Page.navigate', { url: `${pageURL}#/${tag}/${operationId}` });
  const block = `document.getElementById('operations-${tag}-${operationId}')`;
  await until(`!!${block}.querySelector('.try-out__btn')`, 'the "Try it out" button');
  await evaluate(`${block}.querySelector('.try-out__btn').click()`);
  await until(`!!${block}.querySelector('.execute')`, 'the "Execute" button');
  await evaluate(`${block}.querySelector('.execute').click()`);
  const status = await until(
    `(() => { const cell = ${block}.querySelector('.live-responses-table .response .response-col_status');
              return cell ? cell.textContent.trim() : null; })()`, 'the answer');
  outcome = { status, console: consoleLines };
} catch (error) {
  outcome = { error: String(error), console: consoleLines };
}
console.log(JSON.stringify(outcome));
await send('Browser.close').catch(() => {});
socket.close();
process.exit(0);
