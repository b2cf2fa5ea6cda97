// Drives the portal in headless Chromium: loads the public pages at a phone and a desktop
// width, saves a screenshot of each, checks for console errors and sideways scrolling, tries
// the phone menu, and submits the contact form. Prints "ok" as its last line on success, or
// "FAIL: …" lines and exits 1.
//
// Usage: node portal_browser.mjs <base URL> <screenshot dir> <fresh profile dir>
import { launch, checkPage, sizes } from './browser.mjs';
import fs from 'node:fs';
import path from 'node:path';

const [base, shots, profile] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const failures = [];
const fail = (msg) => { failures.push(msg); console.log('FAIL: ' + msg); };

const context = await launch(profile);

const pages = [['home', '/'], ['docs', '/docs'], ['about', '/about'], ['contact', '/contact']];

try {
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);
  let where = '';
  page.on('console', (msg) => { if (msg.type() === 'error') fail(`${where}: console error: ${msg.text()}`); });
  page.on('pageerror', (err) => fail(`${where}: page error: ${err.message}`));
  page.on('requestfailed', (req) => fail(`${where}: request failed: ${req.url()}`));

  for (const size of sizes) {
    await page.setViewportSize(size);
    for (const [name, url] of pages) {
      where = `${url} at ${size.width}px`;
      const res = await page.goto(base + url, { waitUntil: 'networkidle' });
      if (!res || res.status() !== 200) fail(`${where}: status ${res && res.status()}`);
      await checkPage(page, fail, where, shots, name);
    }
  }

  // The phone menu: hidden behind its button until opened.
  await page.setViewportSize(sizes[0]);
  where = 'menu at 360px';
  await page.goto(base + '/', { waitUntil: 'networkidle' });
  if (await page.isVisible('#site-nav a[href="/docs"]')) fail(`${where}: links visible before opening`);
  await page.click('.menu-toggle');
  if (!(await page.isVisible('#site-nav a[href="/docs"]'))) fail(`${where}: links hidden after opening`);
  await page.screenshot({ path: path.join(shots, 'menu-360.png') });

  // The contact form, as a person fills it.
  await page.setViewportSize(sizes[1]);
  where = 'contact form';
  await page.goto(base + '/contact', { waitUntil: 'networkidle' });
  await page.fill('#name', 'سارا <b>آزمون</b>');
  await page.fill('#email', 'sara@example.com');
  await page.fill('#message', 'سلام، این پیام از آزمون مرورگر است.');
  await Promise.all([page.waitForURL(/\/contact\?ok=1$/), page.click('button[type=submit]')]);
  const banner = await page.textContent('[role=status]');
  if (!banner || !banner.includes('پیام ثبت شد')) fail(`${where}: no success banner (${banner})`);
  await page.screenshot({ path: path.join(shots, 'contact-sent-1366.png'), fullPage: true });

  // Keyboard focus is visible on the first control.
  where = 'focus';
  await page.keyboard.press('Tab');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
  if (!ring || ring === 'none') fail(`${where}: no visible focus ring`);
} catch (err) {
  fail('exception: ' + (err && err.stack || err));
} finally {
  await context.close();
}
if (failures.length) process.exit(1);
console.log('ok');
