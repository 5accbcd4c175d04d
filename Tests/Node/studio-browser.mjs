// Drives Debian's Chromium (headless, fresh profile) against the studio page of a running local API
// and prints what one scenario saw as one JSON line on standard output.
//
//   node studio-browser.mjs SCENARIO STUDIO_URL [OPTIONS_JSON]
//
// STUDIO_URL is the page's address ("http://127.0.0.1:PORT/web"). Every scenario answers a JSON
// object; the test that started this program judges it. A scenario is one async function of the
// table at the end: (context) => result, where the context has the URL, the options and
// `launch(extraArguments)`, which gives a browser closed when the scenario ends.
import { chromium } from 'playwright-core';
import http from 'node:http';

const executablePath = process.env.TESSARAY_CHROMIUM || '/usr/bin/chromium';

// Messages the browser writes to the console with the level "error", page errors, requests that
// leave the page's origin and WebSocket addresses, while `page` lives.
function watch(page, origin) {
  const seen = { consoleErrors: [], pageErrors: [], offOrigin: [], webSockets: [] };
  page.on('console', (message) => {
    if (message.type() === 'error') seen.consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => seen.pageErrors.push(String(error)));
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith('data:') && new URL(url).origin !== origin) seen.offOrigin.push(url);
  });
  page.on('websocket', (socket) => seen.webSockets.push(socket.url()));
  return seen;
}

// The page loads and settles: what it showed and what it asked for.
async function load({ url, launch, options }) {
  const browser = await launch();
  const page = await browser.newPage();
  const origin = new URL(url).origin;
  const seen = watch(page, origin);
  const response = await page.goto(url, { waitUntil: 'load' });
  await page.waitForTimeout(options.settleMs ?? 1500);
  return {
    status: response.status(),
    title: await page.title(),
    heading: await page.textContent('h1'),
    httpPort: await page.textContent('#http-port'),
    dockButtons: await page.$$eval('[data-button]', (buttons) => buttons.map((b) => b.dataset.button)),
    ...seen,
  };
}

// A page of a second loopback origin (another port) tries to read the screen and act on the phone.
async function crossOrigin({ url, launch }) {
  const target = new URL(url).origin;
  const probe = http.createServer((request, reply) => {
    reply.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    reply.end('<!DOCTYPE html><title>probe</title>');
  });
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  try {
    const browser = await launch();
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${probe.address().port}/`);
    const results = await page.evaluate(async (api) => {
      const attempt = async (path, init) => {
        try {
          const reply = await fetch(api + path, init);
          return { read: true, status: reply.status, body: await reply.text() };
        } catch (error) {
          return { read: false };
        }
      };
      return {
        status: await attempt('/v1/status'),
        screen: await attempt('/v1/screen.jpg'),
        // A simple request: the browser sends it without asking first.
        tap: await attempt('/v1/tap', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{"x":0.5,"y":0.5}' }),
        tapNoCors: await attempt('/v1/tap', { method: 'POST', mode: 'no-cors', body: '{"x":0.5,"y":0.5}' }),
      };
    }, target);
    return results;
  } finally {
    probe.close();
  }
}

// A name of the attacker's that resolves to loopback: the page itself and its requests are refused.
async function rebinding({ url, launch }) {
  const address = new URL(url);
  const browser = await launch([`--host-resolver-rules=MAP rebind.test ${address.hostname}`]);
  const page = await browser.newPage();
  const rebound = `http://rebind.test:${address.port}`;
  const response = await page.goto(`${rebound}/web`);
  const tap = await page.evaluate(async () => {
    try {
      const reply = await fetch('/v1/tap', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      return { status: reply.status, body: await reply.text() };
    } catch (error) {
      return { status: 0 };
    }
  });
  return { status: response.status(), body: await response.text(), title: await page.title(), tap };
}

const scenarios = { load, crossOrigin, rebinding };

async function main() {
  const [name, url, optionsText] = process.argv.slice(2);
  const scenario = scenarios[name];
  if (!scenario || !url) {
    console.error(`usage: studio-browser.mjs {${Object.keys(scenarios).join('|')}} STUDIO_URL [OPTIONS_JSON]`);
    process.exit(2);
  }
  const browsers = [];
  const launch = async (extraArguments = []) => {
    const browser = await chromium.launch({
      executablePath,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', ...extraArguments],
    });
    browsers.push(browser);
    return browser;
  };
  try {
    const result = await scenario({ url, options: optionsText ? JSON.parse(optionsText) : {}, launch });
    process.stdout.write(JSON.stringify(result) + '\n');
  } finally {
    await Promise.all(browsers.map((browser) => browser.close()));
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
