// Drives the client's request inspector in headless Chromium while requests go through a real
// tunnel: each shows up live in the list, its detail shows the bodies (text, JSON, binary as
// hex), and Replay reaches the local service again with both answers shown side by side.
// Screenshots at both widths. Prints "ok" as its last line on success, or "FAIL: …" lines.
//
// Usage: node inspector_browser.mjs <inspector URL> <public URL> <tunnel host> <screenshot dir>
//                                   <fresh profile dir>
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { launch, failures, checkBothSizes, checkPage, until, sizes } from './browser.mjs';

const [inspector, publicBase, tunnelHost, shots, profile] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const { list, state, fail, watch } = failures();

// One request through the tunnel, as a visitor sends it.
function visit(method, target, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(publicBase + target, {
      method, headers: { Host: tunnelHost, ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error('timed out')));
    if (body) req.write(body);
    req.end();
  });
}

const context = await launch(profile);
try {
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(20000);
  watch(page);
  page.on('requestfailed', (req) => {
    // The event stream is cut when the page goes away; nothing else may fail.
    if (!req.url().includes('/api/events')) fail(`${state.where}: request failed: ${req.url()}`);
  });

  state.where = 'empty inspector';
  await page.goto(inspector + '/', { waitUntil: 'domcontentloaded' });
  await until('the live stream', () => page.evaluate(() => document.getElementById('live').classList.contains('on')));
  await checkPage(page, fail, state.where, shots, 'inspector-empty');

  state.where = 'live list';
  const text = 'سلام از بازرس';
  const sent = await visit('POST', '/digest', text, { 'Content-Type': 'text/plain; charset=utf-8', Cookie: 'session=s3cret' });
  if (sent.status !== 200) fail(`${state.where}: tunnel answered ${sent.status}`);
  await visit('GET', '/hello');
  await visit('GET', '/bytes?n=300');
  await visit('GET', '/headers', null, { Accept: 'application/json' });
  await until('four live rows', async () => (await page.locator('#list li').count()) >= 4);
  const first = await page.locator('#list li').nth(3).textContent();
  if (!first.includes('/digest')) fail(`${state.where}: oldest row is ${first}`);

  state.where = 'detail';
  await page.locator('#list button', { hasText: '/digest' }).click();
  await until('the detail', () => page.isVisible('#detail'));
  const requestBody = await page.locator('#parts .inspect-part').nth(0).locator('pre').textContent();
  if (requestBody !== text) fail(`${state.where}: request body shows ${JSON.stringify(requestBody)}`);
  const answer = await page.locator('#parts .inspect-part').nth(1).locator('pre').textContent();
  if (answer !== sent.body) fail(`${state.where}: answer shows ${JSON.stringify(answer)}, tunnel gave ${JSON.stringify(sent.body)}`);
  const heads = await page.locator('#parts .inspect-part').nth(0).locator('table').textContent();
  if (heads.includes('s3cret') || !heads.includes('[masked]')) fail(`${state.where}: cookie not masked: ${heads}`);

  state.where = 'binary detail';
  await page.locator('#list button', { hasText: '/bytes' }).click();
  await until('the hex view', async () => (await page.locator('#parts pre[data-kind="hex"]').count()) === 1);

  state.where = 'replay';
  await page.locator('#list button', { hasText: '/digest' }).click();
  await until('the digest detail', async () => ((await page.textContent('#summary')) || '').includes('/digest'));
  await page.click('#replay-open');
  await page.fill('#r-body', 'دوباره');
  await page.click('#replay-send');
  await until('both answers', async () => (await page.locator('#compare .inspect-part').count()) === 2);
  const compared = await page.locator('#compare .inspect-part pre').allTextContents();
  if (compared[0] !== sent.body) fail(`${state.where}: old answer shows ${compared[0]}`);
  // "دوباره" is 12 bytes of UTF-8: the service's digest of the new body.
  if (!compared[1] || !compared[1].startsWith('12 ')) fail(`${state.where}: new answer shows ${compared[1]}`);
  await until('the replay in the list', async () => (await page.locator('#list button', { hasText: 'تکرار' }).count()) === 1);
  await checkBothSizes(page, fail, state.where, shots, 'inspector');
  await page.setViewportSize(sizes[1]);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(shots, 'inspector-readme.png'), fullPage: true });
} catch (err) {
  fail(`${state.where}: ${err.message}`);
} finally {
  await context.close();
}
console.log(list.length ? `${list.length} failures` : 'ok');
process.exit(list.length ? 1 : 0);
