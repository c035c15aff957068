'use strict';
// The remote page in real browsers: Debian's Chromium (driven by the page tests'
// playwright-core) against Lumbrel headless, with a real network source (lumbrel-tone). The
// page is opened from the address Lumbrel prints; everything is done with real clicks and
// keys: linking a source channel to a sender, saving, saving as, loading from the list; a
// second browser sees each change without reloading.
//
// Run by ctest inside the test command's network namespace, with LUMBREL_EXECUTABLE,
// LUMBREL_TONE and LUMBREL_CHROMIUM.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '..', 'page', 'node_modules', 'playwright-core'));

const EXECUTABLE = process.env.LUMBREL_EXECUTABLE;
const TONE = process.env.LUMBREL_TONE;
const CHROMIUM = process.env.LUMBREL_CHROMIUM || '/usr/bin/chromium';
const MACHINE = (os.hostname().split('.')[0] || 'localhost').toUpperCase();
const SOURCE = `${MACHINE} (Browser Tone)`;
const WAIT = 30000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

function sender(name, channels) {
  return {
    senderName: name,
    senderChannelMappings: channels.map((c) => (c ? { sourceName: c[0], sourceChannel: c[1] }
      : { sourceName: '', sourceChannel: 0 })),
  };
}

// Lumbrel --headless: no DISPLAY, its own home, the software clock.
function startHeadless(home, args) {
  const env = { ...process.env };
  for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'XAUTHORITY']) delete env[key];
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: home,
    JACK_DEFAULT_SERVER: 'lumbrel-browser-test-no-server',
    JACK_NO_START_SERVER: '1',
  });
  const app = childProcess.spawn(EXECUTABLE, ['--headless', ...args], { env });
  app.stdoutText = '';
  app.stderrText = '';
  app.stdout.on('data', (d) => { app.stdoutText += d; });
  app.stderr.on('data', (d) => { app.stderrText += d; });
  return app;
}

async function until(what, predicate, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// ---- the page as a user sees it

const LISTS = { sources: 'availableSourcesList', senders: 'availableSendersList' };

async function tree(page, column) {
  return page.evaluate((id) => [...document.getElementById(id).children].map((li) => [
    li.querySelector(':scope > .available-ndi-name').textContent,
    li.querySelectorAll('.tree-view-leaf-item').length,
  ]), LISTS[column]);
}

async function connections(page) {
  return page.evaluate(() => {
    const sources = [...document.querySelectorAll('#connectedSources > .connection-item')];
    const senders = [...document.querySelectorAll('#connectedSenders > .connection-item')];
    return sources.map((s, k) => [
      s.querySelector('.connection-name').textContent, s.querySelector('.connection-channel').textContent,
      senders[k].querySelector('.connection-name').textContent, senders[k].querySelector('.connection-channel').textContent,
    ]);
  });
}

async function item(page, column, name) {
  const index = await page.evaluate(([id, n]) => [...document.getElementById(id).children]
    .findIndex((li) => li.querySelector(':scope > .available-ndi-name').textContent === n), [LISTS[column], name]);
  if (index < 0) throw new Error(`no ${column} item named ${name}`);
  return page.locator(`#${LISTS[column]} > li.tree-view-item`).nth(index);
}

async function clickLeaf(page, column, name, channel) {
  const it = await item(page, column, name);
  const open = await it.locator(':scope > ul.nested').evaluate((ul) => ul.classList.contains('active'));
  if (!open) await it.locator(':scope > .caret').click();
  await it.locator('li.tree-view-leaf-item').nth(channel - 1).click();
}

function readMapping(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function equal(actual, expected) {
  try {
    assert.deepStrictEqual(actual, expected);
    return true;
  } catch (e) {
    return false;
  }
}

describe('the remote page in Chromium against Lumbrel headless', () => {
  let home;
  let data;
  let tone;
  let app;
  let address;
  let browser;
  const pages = [];

  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumbrel-browser-'));
    data = path.join(home, 'data', 'Tervane', 'Lumbrel');
    fs.mkdirSync(data, { recursive: true });
    fs.writeFileSync(path.join(data, 'sendersChannelMappings.lumbc'),
      JSON.stringify([sender('Browser Out', [null, null])]));
    fs.writeFileSync(path.join(data, 'studio-b.lumbc'),
      JSON.stringify([sender('Studio B Out', [[SOURCE, 2], null, null])]));
    tone = childProcess.spawn(TONE, ['--name', 'Browser Tone', '--channels', '2'], { stdio: 'ignore' });
    app = startHeadless(home, ['--remote', String(await freePort())]);
    const line = await until('the remote page line', () => app.stdoutText.split('\n')
      .find((l) => l.startsWith('Remote page: ')));
    address = line.slice('Remote page: '.length).trim();
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]{32}$/);
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  });

  after(async () => {
    for (const page of pages) {
      assert.deepEqual(page.problems, [], 'page errors or refused loads');
    }
    if (browser) await browser.close();
    if (app) {
      app.kill('SIGTERM');
      await new Promise((r) => app.once('exit', r));
    }
    if (tone) tone.kill('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
  });

  async function openRemotePage() {
    const context = await browser.newContext({ viewport: { width: 1200, height: 680 } });
    const page = await context.newPage();
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') page.problems.push(m.text());
    });
    await page.goto(address);
    await until('the page to connect', () => page.evaluate(() =>
      document.getElementById('mainLoader').classList.contains('hidden')));
    pages.push(page);
    return page;
  }

  it('two browsers route, save, save as and load with real clicks, each seeing the other', async () => {
    const a = await openRemotePage();
    const b = await openRemotePage();
    for (const page of [a, b]) {
      await until('the sender', async () => (await tree(page, 'senders')).some(([n, c]) => n === 'Browser Out' && c === 2));
      await until('the source', async () => (await tree(page, 'sources')).some(([n, c]) => n === SOURCE && c === 2), 60000);
    }
    assert.equal(await a.evaluate(() => document.getElementById('productVersion').textContent), 'v1.0.0');

    // Link source CH 1 to sender CH 2 in browser A.
    await clickLeaf(a, 'sources', SOURCE, 1);
    await clickLeaf(a, 'senders', 'Browser Out', 2);
    await a.click('#linkButton');
    const first = [SOURCE, 'CH 1', 'Browser Out', 'CH 2'];
    assert.deepEqual(await connections(a), [first]);
    // Browser B sees it without reloading.
    await until('the link in the other browser', async () => equal(await connections(b), [first]));

    // Save Config As, by name, in the application's folder.
    await a.click('#saveConfigAsButton');
    await a.locator('#configNameTextInput').fill('show-a');
    await a.click('#saveConfigAsPopupButton');
    await until('the popup to close', () => a.evaluate(() =>
      document.getElementById('saveConfigAsPopup').classList.contains('hidden')));
    const showA = path.join(data, 'show-a.lumbc');
    assert.deepEqual(readMapping(showA), [sender('Browser Out', [null, [SOURCE, 1]])]);

    // A name with a path is refused in the popup, and nothing is written.
    await a.click('#saveConfigAsButton');
    await a.locator('#configNameTextInput').fill('../escape');
    await a.keyboard.press('Enter');
    await until('the refusal', () => a.evaluate(() =>
      !document.getElementById('saveConfigAsErrorMsg').classList.contains('hidden')));
    assert.match(await a.evaluate(() => document.getElementById('saveConfigAsErrorMsg').textContent), /cannot hold/);
    assert.equal(fs.existsSync(path.join(home, 'data', 'Tervane', 'escape.lumbc')), false);
    await a.keyboard.press('Escape');

    // A second link from browser B, then Save Config in browser A writes show-a again
    // (the current configuration since Save Config As).
    await clickLeaf(b, 'sources', SOURCE, 2);
    await clickLeaf(b, 'senders', 'Browser Out', 1);
    await b.click('#linkButton');
    const second = [SOURCE, 'CH 2', 'Browser Out', 'CH 1'];
    await until('the second link in browser A', async () => (await connections(a)).length === 2);
    assert.deepEqual((await connections(a)).sort(), [first, second].sort());
    await a.click('#saveConfigButton');
    await until('Save Config to write the file', () =>
      equal(readMapping(showA), [sender('Browser Out', [[SOURCE, 2], [SOURCE, 1]])]));

    // Load Config: the application's files as a list; studio-b replaces the routing in both.
    await a.click('#loadConfigButton');
    await until('the list of files', async () => (await a.locator('#configFileList button').count()) === 3);
    assert.deepEqual(await a.locator('#configFileList button').allTextContents(),
      ['sendersChannelMappings.lumbc', 'show-a.lumbc', 'studio-b.lumbc']);
    await a.locator('#configFileList button', { hasText: 'studio-b.lumbc' }).click();
    for (const page of [a, b]) {
      await until('the loaded routing', async () =>
        equal(await tree(page, 'senders'), [['Studio B Out', 3]]) &&
        equal(await connections(page), [[SOURCE, 'CH 2', 'Studio B Out', 'CH 1']]));
    }
    assert.equal(await a.evaluate(() => document.getElementById('loadConfigPopup').classList.contains('hidden')), true);
  });

  it('a wrong token, or none, leaves the page empty with the reason', async () => {
    for (const [fragment, reason] of [['#' + '0'.repeat(32), 'access token wrong'], ['', 'access token missing']]) {
      const context = await browser.newContext();
      try {
        const page = await context.newPage();
        await page.goto(address.replace(/#.*$/, fragment));
        await until('the refusal', () => page.evaluate(() =>
          !document.getElementById('errorMsgPopup').classList.contains('hidden')));
        assert.equal(await page.evaluate(() => document.getElementById('errorMsgPopupText').textContent),
          `Disconnected from Lumbrel: ${reason}. Reload the page to connect again.`);
        assert.deepEqual(await tree(page, 'senders'), []);
        assert.deepEqual(await tree(page, 'sources'), []);
        // Closing the message leaves it: the page has nothing true to show.
        await page.click('#errorMsgPopupCloseButton');
        assert.equal(await page.evaluate(() =>
          document.getElementById('errorMsgPopup').classList.contains('hidden')), false);
      } finally {
        await context.close();
      }
    }
  });
});
