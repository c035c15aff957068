'use strict';
// Shared set-up for the routing page's tests: Debian's Chromium driven by playwright-core,
// the real page loaded from resources/ over file://, and a stand-in for the web channel
// whose qmlWrapper records every slot call and lets a test emit the application's signals.

const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { pathToFileURL } = require('node:url');
const { chromium } = require('playwright-core');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const PAGE_URL = pathToFileURL(path.join(REPO_ROOT, 'resources', 'routing-web-ui.html')).href;
const ARTIFACTS_DIR = process.env.LUMBREL_PAGE_ARTIFACTS_DIR ||
  path.join(REPO_ROOT, 'build', 'page-artifacts');
const CHROMIUM = process.env.LUMBREL_CHROMIUM || '/usr/bin/chromium';

// The routing's limits as the application gives them to the page (qmlWrapper.routingLimits),
// read from their one place in the sources.
const ROUTING_LIMITS = (() => {
  const header = fs.readFileSync(path.join(REPO_ROOT, 'model', 'RoutingLimits.h'), 'utf8');
  const value = (name) => {
    const match = header.match(new RegExp(`constexpr std::size_t ${name} = (\\d+);`));
    if (!match) throw new Error(`model/RoutingLimits.h has no ${name}`);
    return Number(match[1]);
  };
  return {
    maxSenders: value('maxSenders'),
    maxChannelsPerSender: value('maxChannelsPerSender'),
    maxSenderNameLength: value('maxSenderNameLength'),
  };
})();

const LIST_OF = {
  sources: 'availableSourcesList',
  senders: 'availableSendersList',
};

async function launchBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumbrel-page-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1200, height: 680 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Runs in the page before any of its scripts: defines qt.webChannelTransport and a
// QWebChannel whose object qmlWrapper is a recording fake.
function installFakeChannel(options) {
  const calls = [];
  const handlers = {};
  const signal = (name) => ({
    connect(fn) {
      (handlers[name] = handlers[name] || []).push(fn);
      calls.push({ slot: '#connect', args: [name] });
    },
    disconnect(fn) {
      handlers[name] = (handlers[name] || []).filter((h) => h !== fn);
    },
  });
  const slot = (name) => function (...args) {
    calls.push({ slot: name, args });
  };
  const wrapper = {
    productVersion: options.productVersion,
    ndiLibVersion: options.ndiLibVersion,
    routingLimits: options.routingLimits,
    sourcesUpdated: signal('sourcesUpdated'),
    sendersUpdated: signal('sendersUpdated'),
    connectionsUpdated: signal('connectionsUpdated'),
    configFileFailed: signal('configFileFailed'),
    levelsUpdated: signal('levelsUpdated'),
    routingChangeRefused: signal('routingChangeRefused'),
    receiveReserveUpdated: signal('receiveReserveUpdated'),
    connectionAdded: slot('connectionAdded'),
    connectionRemoved: slot('connectionRemoved'),
    uiReady: slot('uiReady'),
    senderAdded: slot('senderAdded'),
    senderRemoved: slot('senderRemoved'),
    loadFileButtonPressed: slot('loadFileButtonPressed'),
    saveFileButtonPressed: slot('saveFileButtonPressed'),
    saveAsFileButtonPressed: slot('saveAsFileButtonPressed'),
    setReceiveReserve: slot('setReceiveReserve'),
  };
  window.__lumbrelTest = {
    calls,
    handlers,
    emit(name, payload) {
      (handlers[name] || []).forEach((fn) => fn(payload));
    },
  };
  if (!options.withChannel) return;
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, onReady) {
    if (transport !== window.qt.webChannelTransport) throw new Error('unexpected transport');
    const channel = { objects: { qmlWrapper: wrapper } };
    setTimeout(() => onReady(channel), 0);
  };
}

// Opens the page with the fake channel; resolves once the page has called uiReady.
async function openPage(browser, opts = {}) {
  const options = {
    productVersion: '1.0.0',
    ndiLibVersion: '6.0.1',
    routingLimits: ROUTING_LIMITS,
    withChannel: true,
    ...opts,
  };
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1200, height: 680 });
  page.dialogs = [];
  page.errors = [];
  page.requests = [];
  page.on('dialog', (dialog) => { page.dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
  page.on('pageerror', (error) => page.errors.push(String(error)));
  page.on('request', (request) => page.requests.push(request.url()));
  await page.addInitScript(installFakeChannel, options);
  await page.goto(PAGE_URL);
  if (options.withChannel) {
    await page.waitForFunction(() => window.__lumbrelTest.calls.some((c) => c.slot === 'uiReady'));
  }
  return page;
}

// ---- the application's side

async function emit(page, signal, payload) {
  await page.evaluate(([s, p]) => window.__lumbrelTest.emit(s, p), [signal, payload]);
}

// Emits a snapshot given as an array of [name, count] so that the order of the members is
// the test's (JSON.stringify of an object would move number-like names to the front).
function objectText(members) {
  return '{' + members.map(([name, value]) => JSON.stringify(name) + ':' + JSON.stringify(value)).join(',') + '}';
}

async function setSources(page, members) {
  await emit(page, 'sourcesUpdated', objectText(members));
}

async function setSenders(page, members) {
  await emit(page, 'sendersUpdated', objectText(members));
}

// connections: [sourceName, sourceChannel, senderName, senderChannel], 0-based.
async function setConnections(page, connections) {
  await emit(page, 'connectionsUpdated', JSON.stringify(connections.map(([a, b, c, d]) => ({
    senderChannel: d, senderName: c, sourceChannel: b, sourceName: a,
  }))));
}

// Slot calls since the page opened (or since the last resetCalls), without the signal
// connections.
async function calls(page) {
  const all = await page.evaluate(() => window.__lumbrelTest.calls);
  return all.filter((c) => c.slot !== '#connect' && c.slot !== 'uiReady')
    .map((c) => [c.slot, ...c.args]);
}

async function resetCalls(page) {
  await page.evaluate(() => { window.__lumbrelTest.calls.length = 0; });
}

// ---- the page's side

async function itemIndex(page, column, name) {
  return page.evaluate(([listId, n]) =>
    [...document.getElementById(listId).children]
      .findIndex((li) => li.querySelector('.available-ndi-name').textContent === n),
  [LIST_OF[column], name]);
}

async function item(page, column, name) {
  const index = await itemIndex(page, column, name);
  if (index < 0) throw new Error(`no ${column} item named ${JSON.stringify(name)}`);
  return page.locator(`#${LIST_OF[column]} > li.tree-view-item`).nth(index);
}

async function expand(page, column, name) {
  const it = await item(page, column, name);
  const nestedActive = await it.locator(':scope > ul.nested').evaluate((ul) => ul.classList.contains('active'));
  if (!nestedActive) await it.locator(':scope > .caret').click();
  return it;
}

// Clicks the leaf "CH <channel>" (counted from 1) of an item, expanding the item first.
async function clickLeaf(page, column, name, channel, { ctrl = false } = {}) {
  const it = await expand(page, column, name);
  const leaf = it.locator('li.tree-view-leaf-item').nth(channel - 1);
  await leaf.click({ modifiers: ctrl ? ['Control'] : [] });
}

async function selectAll(page, column, name) {
  const it = await expand(page, column, name);
  await it.getByRole('button', { name: 'Select All', exact: true }).click();
}

async function removeSender(page, name) {
  const it = await expand(page, 'senders', name);
  await it.getByRole('button', { name: 'Remove Sender', exact: true }).click();
}

// The page's selection state: {sources: [[name, ch], ...], senders: [[name, ch], ...]}.
async function selection(page) {
  return page.evaluate(() => ({
    sources: globalState.selectedSources.map((e) => [e.sourceName, e.sourceChannel]),
    senders: globalState.selectedSenders.map((e) => [e.senderName, e.senderChannel]),
  }));
}

// The highlighted leaves of a column, in document order, as [name, ch].
async function highlights(page, column) {
  return page.evaluate((listId) =>
    [...document.querySelectorAll(`#${listId} .tree-view-leaf-item.selected`)].map((leaf) => [
      leaf.closest('.tree-view-item').querySelector('.available-ndi-name').textContent,
      Number(leaf.textContent.replace(/^CH /, '')),
    ]), LIST_OF[column]);
}

// The tree of a column as shown: [[name, ['CH 1', ...], hasRemoveButton], ...].
async function tree(page, column) {
  return page.evaluate((listId) =>
    [...document.getElementById(listId).children].map((li) => [
      li.querySelector(':scope > .available-ndi-name').textContent,
      [...li.querySelectorAll('.tree-view-leaf-item')].map((leaf) => leaf.textContent),
      [...li.querySelectorAll('button')].some((b) => b.textContent === 'Remove Sender'),
    ]), LIST_OF[column]);
}

// The connection list as shown: [[sourceName, 'CH n', senderName, 'CH m'], ...].
async function connections(page) {
  return page.evaluate(() => {
    const sources = [...document.querySelectorAll('#connectedSources > .connection-item')];
    const senders = [...document.querySelectorAll('#connectedSenders > .connection-item')];
    if (sources.length !== senders.length) throw new Error('connection lists differ in length');
    return sources.map((s, k) => {
      const d = senders[k];
      const sp = [...s.children].map((c) => c.className + ':' + c.textContent);
      const dp = [...d.children].filter((c) => c.tagName === 'P').map((c) => c.className + ':' + c.textContent);
      if (sp[1] !== 'name-channel-separator:>' || dp[1] !== 'name-channel-separator:<') {
        throw new Error('unexpected connection item layout: ' + JSON.stringify([sp, dp]));
      }
      return [
        s.querySelector('.connection-name').textContent,
        s.querySelector('.connection-channel').textContent,
        d.querySelector('.connection-name').textContent,
        d.querySelector('.connection-channel').textContent,
      ];
    });
  });
}

async function isShown(page, id) {
  return page.evaluate((i) => {
    const e = document.getElementById(i);
    return !e.classList.contains('hidden') && getComputedStyle(e).display !== 'none';
  }, id);
}

async function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

async function link(page) {
  await page.click('#linkButton');
}

module.exports = {
  ARTIFACTS_DIR, PAGE_URL, LIST_OF, ROUTING_LIMITS,
  launchBrowser, openPage,
  emit, objectText, setSources, setSenders, setConnections, calls, resetCalls,
  itemIndex, item, expand, clickLeaf, selectAll, removeSender,
  selection, highlights, tree, connections, isShown, text, link,
};
