// Shared by the browser tests: headless Chromium from Debian through playwright-core, a
// failure list, and the per-page checks every visited page gets (right to left, no sideways
// scrolling, the embedded font, a title) with a screenshot.
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

export const sizes = [{ width: 360, height: 780 }, { width: 1366, height: 860 }];

export async function launch(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: sizes[1],
  });
}

// Collects failures; `where` names what the page is doing when a console error arrives.
export function failures() {
  const list = [];
  const state = { where: '' };
  const fail = (msg) => { list.push(msg); console.log('FAIL: ' + msg); };
  const watch = (page) => {
    page.on('console', (msg) => { if (msg.type() === 'error') fail(`${state.where}: console error: ${msg.text()}`); });
    page.on('pageerror', (err) => fail(`${state.where}: page error: ${err.message}`));
  };
  return { list, state, fail, watch };
}

// The design checks of the page as it stands, and its screenshot as <name>-<width>.png.
export async function checkPage(page, fail, where, shots, name) {
  const state = await page.evaluate(async () => {
    await document.fonts.ready;
    return {
      dir: document.documentElement.dir,
      overflow: document.documentElement.scrollWidth - window.innerWidth,
      font: document.fonts.check('16px Vazirmatn'),
      title: document.title,
    };
  });
  if (state.dir !== 'rtl') fail(`${where}: not right-to-left`);
  if (state.overflow > 0) fail(`${where}: scrolls sideways by ${state.overflow}px`);
  if (!state.font) fail(`${where}: Vazirmatn not loaded`);
  if (!state.title) fail(`${where}: no title`);
  const width = page.viewportSize().width;
  await page.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
}

// checkPage at both widths, ending at the desktop width.
export async function checkBothSizes(page, fail, where, shots, name) {
  for (const size of sizes) {
    await page.setViewportSize(size);
    await checkPage(page, fail, `${where} at ${size.width}px`, shots, name);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits (bounded) until `probe` returns a value, and returns it.
export async function until(what, probe, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The last sign-in code the server logged (DEV_LOG_OTP) for a number masked as `masked`
// ("0912****567"), or null.
export function codeFromLog(serverLog, masked) {
  const escaped = masked.replace(/\*/g, '\\*');
  const m = [...fs.readFileSync(serverLog, 'utf8').matchAll(new RegExp(`phone=${escaped} otp=(\\d{6})`, 'g'))];
  return m.length ? m[m.length - 1][1] : null;
}

// The real `quorvan client` over WebSocket with `token`, serving the local `port`; resolves
// with the process and its tunnel's subdomain once the tunnel is ready.
export async function startClient(quorvan, base, token, port) {
  const client = spawn(quorvan, ['client', '--server', base, '--transport', 'ws', '--token', token,
                                 '--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  client.stdout.on('data', (d) => { out += d; });
  client.stderr.on('data', (d) => { out += d; });
  client.on('exit', () => collectLog(out));
  recordSecret(token);
  try {
    const sub = await until('tunnel ready', () => {
      const m = /tunnel ready.*subdomain=([a-z0-9-]+)/.exec(out);
      return m && m[1];
    });
    return { client, sub };
  } catch (err) {
    client.kill('SIGTERM');
    throw new Error(`${err.message}; client said: ${out}`);
  }
}

// The secrets a script handled and the logs of the programs it ran join those of the rest of
// the test run ($QUORVAN_LOG_COLLECT), where one check looks for every secret in every log.
const collect = process.env.QUORVAN_LOG_COLLECT;
let collected = 0;
export function recordSecret(value) {
  if (!collect || !value || value.length < 8) return;
  fs.mkdirSync(path.join(collect, 'secrets'), { recursive: true });
  fs.appendFileSync(path.join(collect, 'secrets', `node-${process.pid}.txt`), value + '\n');
}
export function collectLog(text) {
  if (!collect) return;
  fs.mkdirSync(path.join(collect, 'logs'), { recursive: true });
  fs.writeFileSync(path.join(collect, 'logs', `node-${process.pid}-${++collected}.log`), text);
}
// The browser's cookies are sessions and sign-ins in progress.
export async function recordCookies(context) {
  for (const cookie of await context.cookies()) recordSecret(cookie.value);
}
