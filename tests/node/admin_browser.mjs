// The administrator's panel in headless Chromium against the real server: sign-in with the
// code from the server's log (DEV_LOG_OTP), a plan created and edited, a gift token for a new
// number (its secret shown once), that user's live tunnel (the real `quorvan client`) closed
// by blocking the user, the user modal, contact details, a release upload seen on /download,
// and a backup to the S3 peer restored from the panel's list. Prints "ok" as its last line, or
// "FAIL: …" lines and exits 1.
//
// Usage: node admin_browser.mjs <base URL> <screenshot dir> <fresh profile dir> <server log>
//        <quorvan binary>
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launch, failures, checkBothSizes, until, codeFromLog, startClient, recordSecret, recordCookies } from './browser.mjs';

const [base, shots, profile, serverLog, quorvan] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const { list, state, fail, watch } = failures();
const codeFromLogged = () => codeFromLog(serverLog, '0912****000');

const local = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('local');
});
await new Promise((r) => local.listen(0, '127.0.0.1', r));

// Loads a panel afresh: a URL differing only in its fragment would not reload the page.
let visits = 0;
async function panel(page, id) {
  visits += 1;
  await page.goto(`${base}/admin?v=${visits}#${id}`, { waitUntil: 'networkidle' });
}

// Posts a form of the panel and waits for the redirect back to it.
async function submit(page, selector, url = /\/admin/) {
  await Promise.all([page.waitForURL(url), page.click(selector)]);
  await page.waitForLoadState('networkidle');
}
const banner = async (page) => (await page.textContent('[role=status], [role=alert]').catch(() => '')) || '';

const context = await launch(profile);
let client = null;
try {
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(15000);
  watch(page);
  page.on('dialog', (d) => d.accept());

  state.where = 'sign-in';
  await page.goto(base + '/login', { waitUntil: 'networkidle' });
  await page.fill('#phone', '09120000000');
  await Promise.all([page.waitForURL(/\/login\?otp=1/), page.click('button[type=submit]')]);
  const code = await until('the code in the server log', codeFromLogged);
  await page.fill('#code', code);
  await Promise.all([page.waitForURL(/\/app$/), page.click('form[action="/api/auth/otp/verify"] button')]);
  await page.goto(base + '/admin', { waitUntil: 'networkidle' });
  if (!(await page.textContent('#overview-title')).includes('مدیریت')) fail(`${state.where}: no dashboard`);
  await checkBothSizes(page, fail, state.where, shots, 'admin-overview');

  state.where = 'plan create';
  await panel(page, 'plans');
  await page.fill('#pc-name', 'طلایی');
  await page.fill('#pc-slug', 'gold');
  await page.fill('#pc-price', '49000');
  await page.fill('#pc-mb', '2048');
  await page.check('#plan-create input[name=purchasable]');
  await submit(page, '#plan-create button[type=submit]', /\/admin\?ok=.*#plans$/);
  if (!(await banner(page)).includes('پلن جدید ساخته شد')) fail(`${state.where}: banner ${await banner(page)}`);
  const gold = page.locator('article[data-plan=gold]');
  const goldText = await gold.textContent();
  if (!goldText.includes('49،000 تومان') || !goldText.includes('2.00 GB') || !goldText.includes('قابل خرید')) {
    fail(`${state.where}: card ${goldText}`);
  }
  await checkBothSizes(page, fail, state.where, shots, 'admin-plans');

  state.where = 'plan edit';
  await gold.locator('summary').click();
  const dialog = page.locator('dialog[data-plan-dialog]');
  await dialog.waitFor({ state: 'visible' });
  await page.screenshot({ path: path.join(shots, 'admin-plan-edit-1366.png') });
  await dialog.locator('input[name=price_toman]').fill('59000');
  await dialog.locator('input[name=max_tunnels]').fill('5');
  await submit(page, 'dialog[data-plan-dialog] button[type=submit]', /\/admin\?ok=.*#plans$/);
  const edited = await page.locator('article[data-plan=gold]').textContent();
  if (!edited.includes('59،000 تومان') || !/هم.?زمان: 5/.test(edited) || !edited.includes('قابل خرید')) {
    fail(`${state.where}: card ${edited}`);
  }

  state.where = 'gift';
  await panel(page, 'gift');
  await page.fill('#gift-phone', '09127770000');
  await page.selectOption('#gift-plan', 'gold');
  await page.fill('#gift-token', 'browser');
  await submit(page, 'form[action="/api/admin/gift-token"] button', /\/admin#gift$/);
  await page.waitForSelector('dialog.secret-dialog[open]');
  const token = await page.inputValue('#secret-dialog-value');
  if (!/^qv_[0-9a-f]{48}$/.test(token)) fail(`${state.where}: token ${token}`);
  recordSecret(token);
  await checkBothSizes(page, fail, state.where, shots, 'admin-gift');
  await page.click('dialog.secret-dialog button[value=close]');
  await page.reload({ waitUntil: 'networkidle' });
  if ((await page.content()).includes(token)) fail(`${state.where}: the secret is on the page again`);

  state.where = 'tunnel';
  let sub;
  ({ client, sub } = await startClient(quorvan, base, token, local.address().port));
  await panel(page, 'tunnels');
  if (!(await page.textContent('#tunnels')).includes(sub)) fail(`${state.where}: ${sub} not listed`);
  await checkBothSizes(page, fail, state.where, shots, 'admin-tunnels');

  state.where = 'user modal';
  await panel(page, 'users');
  const row = page.locator('#users tr', { hasText: 'هدیه' });
  await row.locator('a[data-user-modal]').click();
  const modal = page.locator('dialog[data-user-dialog]');
  await modal.waitFor({ state: 'visible' });
  await until('the fragment', async () => (await modal.textContent()).includes('صفحه‌ی کامل کاربر'));
  const modalText = await modal.textContent();
  if (!modalText.includes('browser') || !modalText.includes(sub)) fail(`${state.where}: ${modalText}`);
  await page.screenshot({ path: path.join(shots, 'admin-user-modal-1366.png') });
  await modal.locator('[data-close-dialog]').click();

  state.where = 'block';
  await row.locator('select[name=plan]').selectOption('blocked');
  await submit(page, `#users tr:has-text("هدیه") form button`, /\/admin\?ok=.*#users$/);
  if (!(await banner(page)).includes('پلن کاربر به‌روز شد')) fail(`${state.where}: banner ${await banner(page)}`);
  await until('the tunnel gone', async () => {
    await panel(page, 'tunnels');
    return !(await page.textContent('#tunnels')).includes(sub);
  });
  const userHref = await row.locator('a[data-user-modal]').getAttribute('href');
  await page.goto(base + userHref, { waitUntil: 'networkidle' });
  if (!(await page.textContent('body')).includes('این کاربر مسدود است')) fail(`${state.where}: user page does not say blocked`);
  await checkBothSizes(page, fail, state.where, shots, 'admin-user');
  client.kill('SIGTERM');

  state.where = 'contact';
  await panel(page, 'site');
  await page.fill('#site-email', 'help@example.test');
  await page.fill('#site-phone', '021-5555');
  await submit(page, 'form[action="/api/admin/site-contact"] button', /\/admin\?ok=.*#site$/);
  if (!(await banner(page)).includes('اطلاعات تماس ذخیره شد')) fail(`${state.where}: banner ${await banner(page)}`);
  await checkBothSizes(page, fail, state.where, shots, 'admin-site');
  await page.goto(base + '/contact', { waitUntil: 'networkidle' });
  if (!(await page.content()).includes('help@example.test')) fail(`${state.where}: not on /contact`);

  state.where = 'release';
  const release = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-release-')), 'quorvan-linux-amd64');
  fs.writeFileSync(release, 'release bytes');
  await panel(page, 'releases');
  await page.setInputFiles('#release-file', release);
  await submit(page, 'form[action="/api/admin/upload-release"] button', /\/admin\?ok=.*#releases$/);
  await checkBothSizes(page, fail, state.where, shots, 'admin-releases');
  await page.goto(base + '/download', { waitUntil: 'networkidle' });
  if (!(await page.content()).includes('/download/f/quorvan-linux-amd64')) fail(`${state.where}: not on /download`);

  state.where = 'backup';
  await panel(page, 'backup');
  await submit(page, 'form[action="/api/admin/backup"] button', /\/admin\?ok=.*#backup$/);
  const saved = await banner(page);
  const name = (/quorvan-\d{8}-\d{6}\.db/.exec(saved) || [])[0];
  if (!name) fail(`${state.where}: banner ${saved}`);
  if (!(await page.textContent('#backup')).includes(name)) fail(`${state.where}: ${name} not listed`);
  await checkBothSizes(page, fail, state.where, shots, 'admin-backup');

  state.where = 'restore';
  // A change after the backup, undone by the restore.
  await panel(page, 'site');
  await page.fill('#site-email', 'later@example.test');
  await submit(page, 'form[action="/api/admin/site-contact"] button', /\/admin\?ok=.*#site$/);
  await panel(page, 'backup');
  await submit(page, `#backup tr:has-text("${name}") form button`, /\/admin\?ok=.*#backup$/);
  if (!(await banner(page)).includes('ریستور انجام شد: ' + name)) fail(`${state.where}: banner ${await banner(page)}`);
  await panel(page, 'site');
  const email = await page.inputValue('#site-email');
  if (email !== 'help@example.test') fail(`${state.where}: contact e-mail is ${email}`);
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
