// The page API and the bridge relay (src/platform/window/page_api.cpp) in a real browser:
// headless Debian chromium driven by playwright-core. Both scripts are taken from the source as
// the framework injects them; a stand-in for the native message handler answers the relay.
// Every call settles: arguments JSON cannot carry are refused in the page, any other JSON value
// reaches the native side as written, and a handler that cannot take a call rejects it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(
  path.join(here, '..', '..', '..', 'src', 'platform', 'window', 'page_api.cpp'), 'utf8');
const [pageApi, relay] = [...source.matchAll(/R"JS\(([\s\S]*?)\)JS"/g)].map((m) => m[1]);

// The native side: "echo" answers the arguments' text, "fail" rejects as native code does (a JSON
// text as the message), "throw" cannot even be posted.
const nativeStandIn = () => {
  window.webkit = { messageHandlers: { corvane: {
    postMessage(message) {
      if (message.cmd === 'throw') throw new TypeError('the message cannot be sent');
      if (message.cmd === 'fail') return Promise.reject(new Error(JSON.stringify('nope')));
      if (message.cmd !== 'echo') return Promise.reject(new Error(JSON.stringify(`Command ${message.cmd} not found`)));
      return Promise.resolve(message.args);
    },
  } } };
};

let browser, server, origin;
before(async () => {
  server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>page</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close();
  server?.close();
});

async function openPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(nativeStandIn);
  await page.addInitScript(pageApi);
  await page.addInitScript(relay);
  await page.goto(`${origin}/`);
  return { page, context };
}

// How each call settled within the deadline: resolved with a value, rejected with a reason, or
// still pending.
const settle = (page, name) =>
  page.evaluate(async (name) => {
    const cycle = {};
    cycle.self = cycle;
    const calls = {
      function: () => window.__CORVANE__.invoke('echo', () => 1),
      symbol: () => window.__CORVANE__.invoke('echo', Symbol('s')),
      undefined: () => window.__CORVANE__.invoke('echo', undefined),
      bigint: () => window.__CORVANE__.invoke('echo', 1n),
      cycle: () => window.__CORVANE__.invoke('echo', cycle),
      bigintMember: () => window.__CORVANE__.invoke('echo', { n: 1n }),
      null: () => window.__CORVANE__.invoke('echo', null),
      array: () => window.__CORVANE__.invoke('echo', [1]),
      string: () => window.__CORVANE__.invoke('echo', 'x'),
      number: () => window.__CORVANE__.invoke('echo', 5),
      object: () => window.__CORVANE__.invoke('echo', { a: 1, f: () => 1 }),
      none: () => window.__CORVANE__.invoke('echo'),
      nativeRejects: () => window.__CORVANE__.invoke('fail', {}),
      relayCannotPost: () => window.__CORVANE__.invoke('throw', {}),
      loneSurrogate: () => window.__CORVANE__.invoke('echo\uD800', {}),
      pairedSurrogates: () => window.__CORVANE__.invoke('echo\uD83D\uDE00', {}),
    };
    const deadline = new Promise((resolve) => setTimeout(() => resolve({ pending: true }), 5000));
    const outcome = calls[name]().then(
      (value) => ({ resolved: value }),
      (reason) => ({ rejected: typeof reason === 'string' ? reason : String(reason) }));
    return Promise.race([outcome, deadline]);
  }, name);

test('arguments JSON cannot carry are refused in the page', async () => {
  const { page, context } = await openPage();
  for (const name of ['function', 'symbol', 'undefined', 'bigint', 'cycle', 'bigintMember']) {
    const outcome = await settle(page, name);
    assert.ok(typeof outcome.rejected === 'string' &&
              outcome.rejected.startsWith('invalid args `args` for command `echo`: the arguments cannot be encoded as JSON'),
              `${name}: ${JSON.stringify(outcome)}`);
  }
  await context.close();
});

// Native code reads a value that is not an object as an object without members: the page hands
// every JSON value on as written.
test('arguments that are JSON but not an object reach the native side as written', async () => {
  const { page, context } = await openPage();
  for (const [name, value] of [['null', null], ['array', [1]], ['string', 'x'], ['number', 5]])
    assert.deepEqual(await settle(page, name), { resolved: value }, name);
  await context.close();
});

test('objects and a call without arguments reach the native side; its refusals and a failed post reject', async () => {
  const { page, context } = await openPage();
  assert.deepEqual(await settle(page, 'object'), { resolved: { a: 1 } });
  assert.deepEqual(await settle(page, 'none'), { resolved: {} });
  assert.deepEqual(await settle(page, 'nativeRejects'), { rejected: 'nope' });
  assert.deepEqual(await settle(page, 'relayCannotPost'), { rejected: 'the message cannot be sent' });
  // A lone surrogate cannot cross as text: it crosses escaped, so no command has that name.
  assert.deepEqual(await settle(page, 'loneSurrogate'), { rejected: 'Command echo\\ud800 not found' });
  assert.deepEqual(await settle(page, 'pairedSurrogates'), { rejected: 'Command echo\u{1F600} not found' });
  await context.close();
});
