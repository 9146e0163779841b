// Loads one page in the system chromium through a proxy that asks for NTLM
// or Negotiate, with no prompt answered unless USER and PASS are given.
//   node browser_auth.js PROXY_URL PAGE_URL [USER PASS]
// Prints one JSON object: the page's status and text.
const { chromium } = require('playwright-core');

(async () => {
  const [proxy, url, user, pass] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--auth-server-allowlist=localhost', '--disable-auth-negotiate-cname-lookup',
           '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
           // Without a user the driver takes no part in the proxy's
           // challenges: the browser answers them with its own ticket.
           ...(user ? [] : [`--proxy-server=${proxy}`, '--proxy-bypass-list=<-loopback>'])],
    ...(user ? { proxy: { server: proxy, bypass: '<-loopback>', username: user, password: pass } }
             : {}),
  });
  const page = await browser.newPage();
  const response = await page.goto(url);
  console.log(JSON.stringify({ status: response.status(), text: await page.textContent('body') }));
  await browser.close();
})().catch((error) => { console.error(error); process.exit(1); });
