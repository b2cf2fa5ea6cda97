// A new user's whole journey in headless Chromium against the real server: phone sign-in with
// the code read from the server's log (DEV_LOG_OTP), the name step, the panel, a token shown
// once, the real `quorvan client` serving a local page through its tunnel, the tunnel in the
// panel, revocation, and the paid plan bought at a local ZarinPal stand-in; the same return
// URL opened again. Prints "callback <url>" and "token-revoked", then "ok" as its last line,
// or "FAIL: …" lines and exits 1.
//
// Usage: node journey_browser.mjs <base URL> <screenshot dir> <fresh profile dir>
//        <server log> <quorvan binary>
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launch, failures, checkBothSizes, until, codeFromLog, startClient, recordSecret, recordCookies } from './browser.mjs';

const [base, shots, profile, serverLog, quorvan] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const { list, state, fail, watch } = failures();
const phone = '09121234567';
const codeFromLogged = () => codeFromLog(serverLog, '0912****567');

const local = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>local</title><h1 id="local">hello from the local page</h1>');
});
await new Promise((r) => local.listen(0, '127.0.0.1', r));

const context = await launch(profile);
let client = null;
try {
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);
  watch(page);

  state.where = 'number step';
  await page.goto(base + '/login', { waitUntil: 'networkidle' });
  await checkBothSizes(page, fail, state.where, shots, 'login-phone');
  await page.fill('#phone', phone);
  await Promise.all([page.waitForURL(/\/login\?otp=1/), page.click('button[type=submit]')]);

  state.where = 'code step';
  const resend = page.locator('button[data-countdown]');
  if (!(await resend.isDisabled())) fail(`${state.where}: resend button not counting down`);
  await checkBothSizes(page, fail, state.where, shots, 'login-code');
  const code = await until('the code in the server log', codeFromLogged);
  await page.fill('#code', code);
  await Promise.all([page.waitForURL(/\/login\?profile=1$/), page.click('form[action="/api/auth/otp/verify"] button')]);

  state.where = 'name step';
  await checkBothSizes(page, fail, state.where, shots, 'login-profile');
  await page.fill('#first_name', 'سارا');
  await page.fill('#last_name', 'آزمون');
  await Promise.all([page.waitForURL(/\/app$/), page.click('button[type=submit]')]);

  state.where = 'panel';
  if (!(await page.textContent('#overview-title')).includes('سارا آزمون')) fail(`${state.where}: no greeting`);
  await checkBothSizes(page, fail, state.where, shots, 'app-overview');

  state.where = 'token';
  await page.goto(base + '/app#tokens', { waitUntil: 'networkidle' });
  await page.fill('#token-name', 'laptop');
  await Promise.all([page.waitForURL(/\/app#tokens$/), page.click('form[action="/api/tokens"] button')]);
  await page.waitForSelector('dialog.secret-dialog[open]');
  const token = await page.inputValue('#secret-dialog-value');
  if (!/^qv_[0-9a-f]{48}$/.test(token)) fail(`${state.where}: token ${token}`);
  recordSecret(token);
  await checkBothSizes(page, fail, state.where, shots, 'app-token-dialog');
  await page.click('dialog.secret-dialog button[value=close]');
  await page.reload({ waitUntil: 'networkidle' });
  if (await page.$('dialog.secret-dialog')) fail(`${state.where}: dialog shown again after a reload`);
  if ((await page.content()).includes(token)) fail(`${state.where}: the secret is on the page again`);
  await checkBothSizes(page, fail, state.where, shots, 'app-tokens');

  state.where = 'tunnel';
  let sub;
  ({ client, sub } = await startClient(quorvan, base, token, local.address().port));
  const port = new URL(base).port;
  await page.goto(`http://${sub}.localhost:${port}/`, { waitUntil: 'load' });
  if ((await page.textContent('#local')) !== 'hello from the local page') fail(`${state.where}: local page not served`);
  await page.screenshot({ path: path.join(shots, 'tunnel-page-1366.png') });
  await page.goto(base + '/app#tunnels', { waitUntil: 'networkidle' });
  if (!(await page.textContent('#tunnels')).includes(`${sub}.localhost`)) fail(`${state.where}: the panel does not list ${sub}`);
  await checkBothSizes(page, fail, state.where, shots, 'app-tunnels');

  state.where = 'revoke';
  await page.goto(base + '/app#tokens', { waitUntil: 'networkidle' });
  await Promise.all([page.waitForURL(/\/app#tokens$/), page.click('form[action="/api/tokens/revoke"] button')]);
  const tokens = await page.textContent('#tokens');
  if (!tokens.includes('لغو شده')) fail(`${state.where}: token not shown as revoked`);
  if (!(await page.textContent('[role=status]')).includes('توکن لغو شد')) fail(`${state.where}: no banner`);
  console.log('token-revoked');
  client.kill('SIGTERM');

  state.where = 'purchase';
  await page.goto(base + '/app#plan', { waitUntil: 'networkidle' });
  await checkBothSizes(page, fail, state.where, shots, 'app-plan');
  await Promise.all([page.waitForURL(/\/pg\/StartPay\//), page.click('form[action="/api/upgrade"] button')]);
  await page.screenshot({ path: path.join(shots, 'gateway-1366.png') });
  const callback = await page.getAttribute('#pay', 'href');
  console.log('callback ' + callback);
  await Promise.all([page.waitForURL(/\/app\?ok=/), page.click('#pay')]);
  const paidBanner = await page.textContent('[role=status]');
  if (!paidBanner.includes('پرداخت موفق — پلن حرفه‌ای فعال شد')) fail(`${state.where}: banner ${paidBanner}`);
  const remaining = await page.textContent('#overview .lead');
  if (!remaining.includes('حرفه‌ای') || !remaining.includes('30 روز مانده')) fail(`${state.where}: plan line ${remaining}`);
  await checkBothSizes(page, fail, state.where, shots, 'app-paid');

  state.where = 'callback again';
  await page.goto(callback, { waitUntil: 'networkidle' });
  const again = await page.textContent('#overview .lead');
  if (!again.includes('30 روز مانده')) fail(`${state.where}: plan line ${again}`);
  await page.goto(base + '/app#payments', { waitUntil: 'networkidle' });
  const payments = await page.textContent('#payments');
  if ((payments.match(/پرداخت شده/g) || []).length !== 1) fail(`${state.where}: payments ${payments}`);
  await checkBothSizes(page, fail, state.where, shots, 'app-payments');
} catch (err) {
  fail(`${state.where}: exception: ${err && err.stack || err}`);
} finally {
  if (client) client.kill('SIGTERM');
  local.close();
  await recordCookies(context);
  await context.close();
}
if (list.length) process.exit(1);
console.log('ok');
