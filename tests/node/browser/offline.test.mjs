// The local page (offline/offline.html) in a real browser: headless Debian chromium driven by
// playwright-core. The page is served from one loopback origin (standing in for the
// application's asset origin) and the sites it checks from others, so its /health request is
// cross-origin as in the application.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const serviceHost = 'corvane.app'; // the build's default service host
const offlineHtml = fs
  .readFileSync(path.join(here, '..', '..', '..', 'offline', 'offline.html'), 'utf8')
  .replaceAll('@SERVICE_HOST@', serviceHost);

function listen(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}
const originOf = (server) => `http://127.0.0.1:${server.address().port}`;

// A site whose /health answers as `mode` says: 'ok', 'fail' (503), 'hang' (held until released).
function makeSite(pageOrigin) {
  const site = { mode: 'ok', healthHits: 0, held: [] };
  site.release = (status) => {
    for (const res of site.held.splice(0)) {
      res.writeHead(status, { 'Access-Control-Allow-Origin': pageOrigin });
      res.end();
    }
  };
  site.listening = listen((req, res) => {
    if (req.url === '/health') {
      site.healthHits += 1;
      if (site.mode === 'hang') { site.held.push(res); return; }
      res.writeHead(site.mode === 'ok' ? 200 : 503, { 'Access-Control-Allow-Origin': pageOrigin });
      res.end(site.mode === 'ok' ? 'ok' : 'unavailable');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><title>site</title><p>site page ${req.url}</p>`);
  });
  return site;
}

let browser, assets, assetOrigin;
before(async () => {
  assets = await listen((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(offlineHtml);
  });
  assetOrigin = originOf(assets);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close();
  assets?.close();
});

async function openLocalPage(target, { clock = false } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  if (clock) {
    // A paused clock: the page's timers fire only when the test moves time on.
    await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-01T00:00:10Z'));
  }
  // What the window's init script does on the local page.
  await page.addInitScript((t) => { window.__CORVANE_TARGET__ = t; }, target);
  await page.goto(`${assetOrigin}/offline.html`);
  return { page, context };
}

async function withSite(fn) {
  const site = makeSite(assetOrigin);
  const server = await site.listening;
  try { await fn(site, originOf(server)); } finally { site.release(503); server.close(); }
}

const heading = `corvane can't reach ${serviceHost}`;
const still = `Still no answer from ${serviceHost}.`;

async function shownTexts(page) {
  return page.evaluate(() => ({
    message: !document.getElementById('message').hidden,
    heading: document.querySelector('h1').textContent,
    sentence: document.querySelector('#message p').textContent,
    still: !document.getElementById('still').hidden,
    button: document.getElementById('again').textContent,
    disabled: document.getElementById('again').disabled,
  }));
}

test('moves on to the target when the site answers, leaving no history entry', async () => {
  await withSite(async (site, origin) => {
    site.mode = 'hang';
    const { page, context } = await openLocalPage(`${origin}/r/p1?tab=x`);
    while (site.held.length === 0) await new Promise((r) => setTimeout(r, 20));
    const entries = await page.evaluate(() => history.length);
    site.release(200);
    await page.waitForURL(`${origin}/r/p1?tab=x`);
    assert.equal(await page.evaluate(() => history.length), entries);
    assert.equal(site.healthHits, 1);
    await context.close();
  });
});

test('says it cannot reach the site, and "Try again" behaves', async () => {
  await withSite(async (site, origin) => {
    site.mode = 'fail';
    const { page, context } = await openLocalPage(`${origin}/r/p1`);
    await page.waitForFunction(() => !document.getElementById('message').hidden);
    assert.deepEqual(await shownTexts(page), {
      message: true, heading, sentence: 'Check your connection, then try again.',
      still: false, button: 'Try again', disabled: false,
    });
    const artifacts = process.env.CORVANE_ARTIFACTS_DIR ?? os.tmpdir();
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'offline-page.png') });

    // A retry: the button is disabled while the check runs, then the second sentence appears.
    site.mode = 'hang';
    await page.click('#again');
    await page.waitForFunction(() => document.getElementById('again').disabled);
    assert.equal((await shownTexts(page)).still, false);
    while (site.held.length === 0) await new Promise((r) => setTimeout(r, 20));
    site.release(503);
    await page.waitForFunction(() => !document.getElementById('still').hidden);
    const afterRetry = await shownTexts(page);
    assert.equal(afterRetry.message, true);
    assert.equal(afterRetry.disabled, false);
    assert.equal(await page.textContent('#still'), still);

    // The site comes back: the next try moves on.
    site.mode = 'ok';
    await page.click('#again');
    await page.waitForURL(`${origin}/r/p1`);
    await context.close();
  });
});

test('an unreachable site counts as not answering', async () => {
  const closed = await listen(() => {});
  const origin = originOf(closed);
  closed.close();
  const { page, context } = await openLocalPage(`${origin}/console`);
  await page.waitForFunction(() => !document.getElementById('message').hidden);
  assert.equal(page.url(), `${assetOrigin}/offline.html`);
  await context.close();
});

test('a site that does not answer within 4 s counts as not answering', async () => {
  await withSite(async (site, origin) => {
    site.mode = 'hang';
    const { page, context } = await openLocalPage(`${origin}/console`, { clock: true });
    while (site.held.length === 0) await new Promise((r) => setTimeout(r, 20));
    await page.clock.runFor(3999);
    assert.equal((await shownTexts(page)).message, false);
    await page.clock.runFor(1);
    await page.waitForFunction(() => !document.getElementById('message').hidden);
    await context.close();
  });
});

test('__CORVANE_GO during a check starts a new check with the new target', async () => {
  await withSite(async (first, firstOrigin) => {
    await withSite(async (second, secondOrigin) => {
      first.mode = 'hang';
      const { page, context } = await openLocalPage(`${firstOrigin}/r/old`);
      while (first.held.length === 0) await new Promise((r) => setTimeout(r, 20));
      await page.evaluate((t) => window.__CORVANE_GO(t), `${secondOrigin}/console/desktop-sign-in/return?ticket=t&state=main.x`);
      await page.waitForURL(`${secondOrigin}/console/desktop-sign-in/return?ticket=t&state=main.x`);
      first.release(200); // the old check's late answer changes nothing
      assert.equal(second.healthHits, 1);
      await context.close();
    });
  });
});
