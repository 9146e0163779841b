// Drives the system chromium through the proxy for the web interface tests.
//   node interface.js SCENARIO PROXY_PORT PASSWORD ARTIFACT_DIR [ARG...]
// Prints one JSON object with what the browser saw; test_browser.py judges it.
const { chromium } = require('playwright-core');

const HOST = 'http://quillvane.invalid';
const PAGES = ['connections', 'stats', 'dnscache', 'headers', 'cache', 'pool', 'prefetch', 'urlbl',
               'config', 'log', 'save', 'load', 'ldap', 'password', 'vexmark'];

async function launch(port) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
    proxy: { server: `http://127.0.0.1:${port}`, bypass: '<-loopback>' },
  });
}

// A page that records console errors and uncaught script errors.
async function watchedPage(context, errors) {
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`${page.url()}: console: ${message.text()}`);
  });
  page.on('pageerror', (error) => errors.push(`${page.url()}: script: ${error.message}`));
  return page;
}

async function login(page, password) {
  await page.goto(`${HOST}/stats`);
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForLoadState('load'), page.click('input[type=submit]')]);
  return page.content();
}

async function hasMenu(page) {
  return (await page.locator('tr.topmenu').count()) > 0;
}

const scenarios = {
  // Wrong password, right password, the session in a second tab, then
  // (after the caller's wait) whether the session still holds.
  async login(context, password, errors) {
    const page = await watchedPage(context, errors);
    const wrong = await login(page, 'not-the-password');
    const result = { wrongShowsMessage: wrong.includes('Wrong user name or password'),
                     wrongHasMenu: await hasMenu(page) };
    await login(page, password);
    result.rightHasMenu = await hasMenu(page);
    const cookies = await context.cookies(HOST);
    result.cookie = cookies.map((c) => ({ name: c.name, httpOnly: c.httpOnly, sameSite: c.sameSite }));
    const second = await watchedPage(context, errors);
    await second.goto(`${HOST}/config`);
    result.reusedHasMenu = await hasMenu(second);
    return result;
  },

  // After `soon` ms the session still holds; after `late` ms more without
  // use it is gone on the proxy while the browser still has its cookie.
  async expire(context, password, errors, artifacts, soon, late) {
    const page = await watchedPage(context, errors);
    await login(page, password);
    await page.waitForTimeout(Number(soon));
    await page.goto(`${HOST}/stats`);
    const result = { soon: await hasMenu(page) };
    await page.waitForTimeout(Number(late));
    result.cookieStillSent = (await context.cookies(HOST)).some((c) => c.name === 'login');
    await page.goto(`${HOST}/stats`);
    result.late = await hasMenu(page);
    result.loginShown = (await page.content()).includes('Web interface login');
    return result;
  },

  // Every menu page, reached through the menu, with a screenshot each.
  async pages(context, password, errors, artifacts) {
    const page = await watchedPage(context, errors);
    await login(page, password);
    const result = { visited: [] };
    for (const name of PAGES) {
      await page.goto(`${HOST}/stats`);
      await Promise.all([page.waitForLoadState('load'),
                         page.click(`table.menu a[href="${name}"]`)]);
      result.visited.push({ name, url: page.url(), menu: await hasMenu(page),
                            title: await page.title() });
      await page.setViewportSize({ width: 1366, height: 768 });
      await page.screenshot({ path: `${artifacts}/page-${name}.png`, fullPage: true });
    }
    return result;
  },

  // Edits the session time of the access section in "/config": first a value
  // that is not a number, then `value`; then saves to the configuration file.
  async edit(context, password, errors, artifacts, value) {
    const page = await watchedPage(context, errors);
    await login(page, password);
    // The access section's page has one form with inputs: its global
    // settings. Its controls stand inside it as the page wrote them (no
    // repair by the parser moved them out).
    const field = 'input[name=F5]';
    const submit = 'input[type=submit][value=Submit]';
    await page.goto(`${HOST}/config?section=access`);
    const result = { before: await page.inputValue(field) };
    result.loneControls = await page.$$eval('input[name^=F], select[name^=F], textarea[name^=F]',
      (nodes) => nodes.filter((n) => n.form === null || !n.form.contains(n)).length);
    await page.fill(field, 'not a number');
    await Promise.all([page.waitForLoadState('load'),
                       page.click(submit)]);
    result.invalidMessage = (await page.content()).includes('must be an integer');
    await page.goto(`${HOST}/config?section=access`);
    result.afterInvalid = await page.inputValue(field);
    await page.fill(field, value);
    await Promise.all([page.waitForLoadState('load'),
                       page.click(submit)]);
    result.changed = (await page.content()).includes('Changed in the running configuration');
    await page.goto(`${HOST}/save`);
    await Promise.all([page.waitForLoadState('load'), page.click('input[value=Save]')]);
    result.saved = (await page.content()).includes('File saved');
    await page.screenshot({ path: `${artifacts}/config-saved.png` });
    return result;
  },

  async read(context, password, errors) {
    const page = await watchedPage(context, errors);
    await login(page, password);
    await page.goto(`${HOST}/config?section=access`);
    return { value: await page.inputValue('input[name=F5]') };
  },

  // A logged-in browser visits another site whose page posts to "/save"
  // (with this session's own form token, which that site should not even
  // have), and an interface page posts a form without the token.
  async forged(context, password, errors, artifacts, target) {
    const page = await watchedPage(context, errors);
    await login(page, password);
    await page.goto(`${HOST}/save`);
    const token = await page.inputValue('form[action=save] input[name=token]');
    const attack = 'http://attacker.example/attack.html';
    await page.route(attack, (route) => route.fulfill({
      contentType: 'text/html',
      body: `<html><body><form method="post" action="${HOST}/save">
             <input name="filename" value="${target}"><input name="token" value="${token}">
             </form><script>document.forms[0].submit()</script></body></html>`,
    }));
    await page.goto(attack);
    await page.waitForURL(/quillvane\.invalid/, { timeout: 10000 });
    await page.waitForLoadState('load');
    const landed = await page.content();
    const result = { crossSiteSaved: landed.includes('File saved'),
                     crossSiteLogin: landed.includes('Web interface login') };
    await page.screenshot({ path: `${artifacts}/cross-site-post.png` });
    await page.goto(`${HOST}/save`);
    await Promise.all([page.waitForNavigation(), page.evaluate((file) => {
      const form = document.querySelector('form[action=save]');
      form.querySelector('input[name=token]').remove();
      form.querySelector('input[name=filename]').value = file;
      form.submit();
    }, target)]);
    result.tokenlessSaved = (await page.content()).includes('File saved');
    return result;
  },

  // Pages that list values from requests: markup in them must stay text.
  async escaped(context, password, errors, artifacts) {
    const page = await watchedPage(context, errors);
    await login(page, password);
    const result = {};
    for (const name of ['connections', 'log', 'cache?show=1', 'stats']) {
      await page.goto(`${HOST}/${name}`);
      result[name] = {
        injected: await page.evaluate(() => window.__injected === true ||
                                            document.querySelector('marquee') !== null),
        text: await page.evaluate(() => document.body.innerText),
      };
      await page.screenshot({ path: `${artifacts}/escaped-${name.replace(/\W/g, '_')}.png`, fullPage: true });
    }
    return result;
  },
};

(async () => {
  const [scenario, port, password, artifacts, ...rest] = process.argv.slice(2);
  const browser = await launch(port);
  const errors = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
    const result = await scenarios[scenario](context, password, errors, artifacts, ...rest);
    result.errors = errors;
    console.log(JSON.stringify(result));
  } finally {
    await browser.close();
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
