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
import net from 'node:net';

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

// Before the page's script runs: every WebSocket it makes is kept in `window.studioSockets` with
// its page times (creation and close, performance.now()), every message the page sends on one in
// `window.studioSent` with the page time it left, and the status label's texts in
// `window.studioStatus`.
function recordSockets() {
  const Native = window.WebSocket;
  const sockets = [];
  window.studioSockets = sockets;
  window.studioSent = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const entry = { url: String(args[0]), createdAt: performance.now(), closedAt: null, socket: this };
      sockets.push(entry);
      this.addEventListener('close', () => { entry.closedAt = performance.now(); });
    }

    send(data) {
      window.studioSent.push({ at: performance.now(), message: JSON.parse(data) });
      return super.send(data);
    }
  };
  window.studioStatus = [];
  document.addEventListener('DOMContentLoaded', () => {
    const label = document.getElementById('status');
    new MutationObserver(() => window.studioStatus.push(label.textContent)).observe(label, { childList: true, characterData: true, subtree: true });
  });
}

function socketStates(page) {
  return page.evaluate(() => window.studioSockets.map(({ url, createdAt, closedAt, socket }) => ({ url, createdAt, closedAt, state: socket.readyState })));
}

function waitForOpenSocket(page) {
  return page.waitForFunction(() => window.studioSockets.some((s) => s.socket.readyState === 1), null, { timeout: 10000 });
}

// A page of the studio (with `query`) whose sockets are recorded, once its stream is open.
async function openStudio(launch, url, query) {
  const browser = await launch();
  const page = await browser.newPage();
  const seen = watch(page, new URL(url).origin);
  await page.addInitScript(recordSockets);
  await page.goto(url + query, { waitUntil: 'load' });
  await waitForOpenSocket(page);
  return { page, seen };
}

// The colours of the canvas at `options.points` ([x, y] in canvas pixels) once it has the size
// `options.width` × `options.height`.
async function canvasAt(page, options) {
  await page.waitForFunction(([width, height]) => {
    const canvas = document.getElementById('screen');
    return canvas.width === width && canvas.height === height;
  }, [options.width, options.height], { timeout: options.drawMs ?? 10000 });
  return page.evaluate((points) => {
    const canvas = document.getElementById('screen');
    const context = canvas.getContext('2d');
    return points.map(([x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3)));
  }, options.points);
}

// JPEG mode: the canvas takes the first frame's size and colours.
async function jpegFrame({ url, launch, options }) {
  const { page, seen } = await openStudio(launch, url, '?codec=jpeg');
  const pixels = await canvasAt(page, options);
  return { pixels, sockets: await socketStates(page), ...seen };
}

// A drag across the picture, a wheel scroll, and three keys, on a page streaming JPEG.
async function input({ url, launch, options }) {
  const { page, seen } = await openStudio(launch, url, '?codec=jpeg');
  await canvasAt(page, { ...options, points: [] });
  const box = await page.locator('#screen').boundingBox();
  const at = (x, y) => [box.x + x * box.width, box.y + y * box.height];
  await page.mouse.move(...at(0.25, 0.5));
  await page.mouse.down();
  for (let step = 1; step <= 5; step += 1) {
    await page.waitForTimeout(20);
    await page.mouse.move(...at(0.25 + 0.1 * step, 0.5));
  }
  await page.mouse.up();
  await page.waitForTimeout(200);
  await page.mouse.move(...at(0.5, 0.5));
  await page.mouse.wheel(0, 100);
  await page.waitForTimeout(400);
  for (const key of ['a', 'Enter', 'Escape']) {
    await page.keyboard.press(key);
    await page.waitForTimeout(150);
  }
  await page.waitForTimeout(300);
  return { sockets: await socketStates(page), sent: await page.evaluate(() => window.studioSent), ...seen };
}

// Two codec switches in one go, then long enough for a reconnection or a fallback to show.
async function codecSwitch({ url, launch, options }) {
  const { page, seen } = await openStudio(launch, url, '?codec=jpeg');
  await page.evaluate(() => {
    document.getElementById('codec-h264').click();
    document.getElementById('codec-jpeg').click();
  });
  await page.waitForTimeout(options.settleMs ?? 2500);
  return { sockets: await socketStates(page), ...seen };
}

// The page is loaded through a TCP relay to the server, which drops the first stream connection
// once it is open, as the server does when it ends a stream; the page makes a second one.
async function reconnect({ url, launch, options }) {
  const server = new URL(url);
  let streams = 0;
  const relay = net.createServer((page) => {
    const upstream = net.connect(Number(server.port), server.hostname);
    const drop = () => { page.destroy(); upstream.destroy(); };
    page.on('error', drop);
    upstream.on('error', drop);
    page.once('data', (first) => {
      const request = first.toString('latin1');
      if (request.startsWith('GET /v1/ws') && ++streams === 1) setTimeout(drop, options.closeAfterMs ?? 500);
      // The server serves its own origin only; the relay is invisible to it.
      upstream.write(Buffer.from(request.split(relayOrigin).join(server.origin).split(relayHost).join(server.host), 'latin1'));
      page.pipe(upstream);
      upstream.pipe(page);
    });
  });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  const relayHost = `127.0.0.1:${relay.address().port}`;
  const relayOrigin = `http://${relayHost}`;
  try {
    const relayed = `${relayOrigin}${server.pathname}`;
    const { page, seen } = await openStudio(launch, relayed, '?codec=jpeg');
    await page.waitForFunction(() => window.studioSockets.length >= 2 && window.studioSockets[1].socket.readyState === 1, null, { timeout: 10000 });
    return { sockets: await socketStates(page), status: await page.evaluate(() => window.studioStatus), ...seen };
  } finally {
    relay.close();
  }
}

// H.264 mode for `options.watchMs`: whether this Chromium decodes the stream's profile, and what
// the canvas shows at the end.
async function h264({ url, launch, options }) {
  const { page, seen } = await openStudio(launch, url, '?codec=h264');
  const decodes = await page.evaluate(async () => typeof VideoDecoder === 'function'
    && (await VideoDecoder.isConfigSupported({ codec: 'avc1.42E01F' })).supported === true);
  await page.waitForTimeout(options.watchMs ?? 3000);
  const pixels = await canvasAt(page, { ...options, drawMs: 1000 }).catch(() => null);
  return { decodes, pixels, status: await page.textContent('#status'), sockets: await socketStates(page), ...seen };
}

// Before the page's script runs: the pictures it draws on its canvas are counted in
// `window.studioDraws`.
function countDraws() {
  window.studioDraws = 0;
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    if (this.canvas.id === 'screen') window.studioDraws += 1;
    return draw.apply(this, args);
  };
}

// The studio of a program with remote access on, from another machine: first without the token,
// then opened with `options.token`, tapping the picture at `options.tap` ([x, y], 0 to 1) once it
// shows the phone, taking a snapshot and running a goal. What was refused, drawn, asked for (by
// the page and its snapshot window), logged and left in the address bar.
async function remote({ url, launch, options }) {
  const browser = await launch();
  const refusedPage = await browser.newPage();
  const refusal = await refusedPage.goto(url, { waitUntil: 'load' });
  const refused = { status: refusal.status(), body: await refusal.text() };
  await refusedPage.close();

  const page = await browser.newPage();
  const origin = new URL(url).origin;
  const seen = watch(page, origin);
  const messages = [];
  page.on('console', (message) => messages.push(message.text()));
  const requests = [];
  page.context().on('request', (request) => {
    if (request.url().startsWith(origin)) requests.push({ url: request.url(), authorization: request.headers().authorization ?? null });
  });
  page.on('websocket', (socket) => requests.push({ url: socket.url(), authorization: null }));
  await page.addInitScript(recordSockets);
  await page.addInitScript(countDraws);
  await page.goto(`${url}?codec=jpeg&token=${encodeURIComponent(options.token)}`, { waitUntil: 'load' });
  await waitForOpenSocket(page);
  await page.waitForFunction(() => window.studioDraws > 0, null, { timeout: 20000 });
  const picture = await page.evaluate(() => {
    const canvas = document.getElementById('screen');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const colours = new Set();
    for (let i = 0; i < pixels.length; i += 4 * 97) colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    return { width: canvas.width, height: canvas.height, colours: colours.size };
  });
  const drawsBeforeTap = await page.evaluate(() => window.studioDraws);
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + options.tap[0] * box.width, box.y + options.tap[1] * box.height);
  // The picture follows the phone: what the tap opened is drawn.
  const live = await page.waitForFunction((before) => window.studioDraws > before, drawsBeforeTap, { timeout: 20000 })
    .then(() => true, () => false);
  const [shot] = await Promise.all([page.waitForEvent('popup'), page.click('#screenshot')]);
  await shot.waitForURL(/\/v1\/screen\.jpg/, { timeout: 20000 });
  await shot.waitForLoadState('load');
  const snapshot = { url: shot.url(), contentType: await shot.evaluate(() => document.contentType) };
  await page.fill('#goal', 'Open Settings');
  await page.click('#run');
  await page.waitForFunction(() => document.getElementById('run-reply').textContent !== '', null, { timeout: 20000 });
  return {
    refused,
    address: page.url(),
    picture,
    live,
    snapshot,
    status: await page.textContent('#status'),
    reply: await page.textContent('#run-reply'),
    sockets: await socketStates(page),
    requests,
    messages,
    ...seen,
  };
}

// Opened with `options.token` in its address: what the address bar holds once the stream is open,
// and what each request and stream carried.
async function tokenAddress({ url, launch, options }) {
  const browser = await launch();
  const page = await browser.newPage();
  const seen = watch(page, new URL(url).origin);
  const messages = [];
  page.on('console', (message) => messages.push(message.text()));
  const requests = [];
  page.on('request', (request) => requests.push({ url: request.url(), authorization: request.headers().authorization ?? null }));
  await page.addInitScript(recordSockets);
  await page.goto(`${url}?codec=jpeg&token=${encodeURIComponent(options.token)}`, { waitUntil: 'load' });
  await waitForOpenSocket(page);
  return { address: page.url(), requests, messages, ...seen };
}

// A goal run from the agent card: what the page then shows of the reply.
async function agentRun({ url, launch, options }) {
  const browser = await launch();
  const page = await browser.newPage();
  const seen = watch(page, new URL(url).origin);
  await page.goto(url, { waitUntil: 'load' });
  await page.fill('#goal', options.goal ?? 'Open Settings');
  await page.click('#run');
  await page.waitForFunction(() => document.getElementById('run-reply').textContent !== '', null, { timeout: 10000 });
  return {
    reply: await page.textContent('#run-reply'),
    visible: await page.isVisible('#run-reply'),
    goal: await page.inputValue('#goal'),
    ...seen,
  };
}

// The dock's glyphs as the browser draws them: each button's own pixels (a screenshot decoded by
// the page), with how many are coloured and how many differ from the button's fill. A missing
// glyph draws the same empty box for every button, in one colour.
async function dockGlyphs({ url, launch }) {
  const browser = await launch();
  const page = await browser.newPage();
  const seen = watch(page, new URL(url).origin);
  await page.goto(url, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  const glyphs = [];
  for (const button of await page.locator('.dock button').all()) {
    const png = (await button.screenshot()).toString('base64');
    glyphs.push(await page.evaluate(async (data) => {
      const image = new Image();
      image.src = 'data:image/png;base64,' + data;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
      // The fill is the colour of the button's centre row at its left edge, inside the border.
      const at = (x, y) => Array.from(pixels.slice((y * canvas.width + x) * 4, (y * canvas.width + x) * 4 + 3));
      const fill = at(4, Math.floor(canvas.height / 2));
      let coloured = 0;
      let ink = 0;
      let signature = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        const [r, g, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
        if (Math.max(r, g, b) - Math.min(r, g, b) > 60) ++coloured;
        if (Math.abs(r - fill[0]) + Math.abs(g - fill[1]) + Math.abs(b - fill[2]) > 60) ++ink;
        signature = (signature * 31 + r * 7 + g * 3 + b) % 1000000007;
      }
      return { coloured, ink, signature, size: pixels.length / 4 };
    }, png));
  }
  return { glyphs, ...seen };
}

const scenarios = { load, crossOrigin, rebinding, jpegFrame, input, codecSwitch, reconnect, h264, agentRun, dockGlyphs, remote, tokenAddress };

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
