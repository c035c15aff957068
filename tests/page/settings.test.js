'use strict';
// "Settings": the receive reserve of every network source, as the application tells it
// (receiveReserveUpdated), shown and changed in a popup (setReceiveReserve).

const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

// What the application sends: the setting in force and the bounds of a fixed reserve.
function told(mode, fixedMilliseconds) {
  return JSON.stringify({ fixedMilliseconds, maxMilliseconds: 1000, minMilliseconds: 1, mode });
}

async function openPopup(page) {
  await page.click('#settingsButton');
  assert.equal(await h.isShown(page, 'settingsPopup'), true);
  assert.equal(await h.isShown(page, 'mainOverlay'), true);
}

// The popup as shown: the chosen mode, the fixed field's text and whether it can be typed in.
async function shown(page) {
  return page.evaluate(() => ({
    automatic: document.getElementById('reserveModeAutomatic').checked,
    fixed: document.getElementById('reserveModeFixed').checked,
    value: document.getElementById('fixedReserveTextInput').value,
    editable: !document.getElementById('fixedReserveTextInput').disabled,
  }));
}

async function errorShown(page) {
  return (await h.isShown(page, 'settingsErrorMsg')) ? h.text(page, 'settingsErrorMsg') : null;
}

describe('settings: the receive reserve', () => {
  let browser;
  let page;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });
  beforeEach(async () => {
    page = await h.openPage(browser);
    await h.emit(page, 'receiveReserveUpdated', told('automatic', 200));
  });
  afterEach(async () => {
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('connects receiveReserveUpdated before uiReady, so the first setting is heard', async () => {
    const order = await page.evaluate(() => window.__lumbrelTest.calls.map((c) =>
      c.slot === '#connect' ? 'connect:' + c.args[0] : c.slot));
    const connected = order.indexOf('connect:receiveReserveUpdated');
    assert.ok(connected >= 0 && connected < order.indexOf('uiReady'), String(order));
  });

  it('"Settings" shows the setting in force; the fixed value is typed only in fixed mode', async () => {
    await openPopup(page);
    assert.deepEqual(await shown(page), { automatic: true, fixed: false, value: '200', editable: false });
    assert.equal(await errorShown(page), null);
    await page.mouse.click(5, 5); // the overlay closes it
    assert.equal(await h.isShown(page, 'settingsPopup'), false);
    assert.equal(await h.isShown(page, 'mainOverlay'), false);

    await h.emit(page, 'receiveReserveUpdated', told('fixed', 12.5));
    await openPopup(page);
    assert.deepEqual(await shown(page), { automatic: false, fixed: true, value: '12.5', editable: true });
    assert.deepEqual(await h.calls(page), [], 'looking changes nothing');
  });

  it('Fixed with a value calls setReceiveReserve once and closes the popup', async () => {
    await openPopup(page);
    await page.click('#reserveModeFixed');
    assert.equal((await shown(page)).editable, true);
    await page.fill('#fixedReserveTextInput', '20');
    await page.click('#settingsPopupButton');
    assert.deepEqual(await h.calls(page), [['setReceiveReserve', 'fixed', 20]]);
    assert.equal(await h.isShown(page, 'settingsPopup'), false);
    assert.equal(await h.isShown(page, 'mainOverlay'), false);
  });

  it('Automatic sends the kept fixed value along, whatever was typed before', async () => {
    await h.emit(page, 'receiveReserveUpdated', told('fixed', 40));
    await openPopup(page);
    await page.fill('#fixedReserveTextInput', 'nonsense');
    await page.click('#reserveModeAutomatic');
    assert.deepEqual(await shown(page), { automatic: true, fixed: false, value: '40', editable: false });
    await page.click('#settingsPopupButton');
    assert.deepEqual(await h.calls(page), [['setReceiveReserve', 'automatic', 40]]);
    assert.equal(await h.isShown(page, 'settingsPopup'), false);
  });

  it('Enter in the field applies; Escape closes without a call', async () => {
    await openPopup(page);
    await page.click('#reserveModeFixed');
    await page.fill('#fixedReserveTextInput', '1000');
    await page.press('#fixedReserveTextInput', 'Enter');
    assert.deepEqual(await h.calls(page), [['setReceiveReserve', 'fixed', 1000]]);
    await h.resetCalls(page);
    await openPopup(page);
    await page.keyboard.press('Escape');
    assert.equal(await h.isShown(page, 'settingsPopup'), false);
    assert.deepEqual(await h.calls(page), []);
  });

  // [text typed, message]: refused on the page, nothing reaches the application.
  const refused = [
    ['', 'Error: A fixed reserve is required'],
    ['   ', 'Error: A fixed reserve is required'],
    ['0', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['0.5', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['1000.01', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['2000', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['-5', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['12,5', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['1e2', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['20ms', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['.5', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['abc', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
    ['\u0662\u0660', 'Error: The fixed reserve must be a number from 1 to 1000 ms'],
  ];
  for (const [text, message] of refused) {
    it(`refuses ${JSON.stringify(text)}: "${message}", the popup stays open`, async () => {
      await openPopup(page);
      await page.click('#reserveModeFixed');
      await page.fill('#fixedReserveTextInput', text);
      await page.click('#settingsPopupButton');
      assert.equal(await errorShown(page), message);
      assert.equal(await h.isShown(page, 'settingsPopup'), true);
      assert.deepEqual(await h.calls(page), []);
    });
  }

  // [text typed, milliseconds sent]: the bounds themselves and fractions are taken.
  const accepted = [['1', 1], ['1000', 1000], ['12.5', 12.5], [' 30 ', 30], ['007', 7]];
  for (const [text, milliseconds] of accepted) {
    it(`takes ${JSON.stringify(text)} as ${milliseconds} ms`, async () => {
      await openPopup(page);
      await page.click('#reserveModeFixed');
      await page.fill('#fixedReserveTextInput', '0');
      await page.click('#settingsPopupButton');
      assert.notEqual(await errorShown(page), null);
      await page.fill('#fixedReserveTextInput', text);
      await page.click('#settingsPopupButton');
      assert.deepEqual(await h.calls(page), [['setReceiveReserve', 'fixed', milliseconds]]);
      // The error line is gone when the popup opens again.
      await openPopup(page);
      assert.equal(await errorShown(page), null);
    });
  }

  it('the bounds are the application\'s', async () => {
    await h.emit(page, 'receiveReserveUpdated',
      JSON.stringify({ fixedMilliseconds: 50, maxMilliseconds: 500, minMilliseconds: 5, mode: 'fixed' }));
    await openPopup(page);
    await page.fill('#fixedReserveTextInput', '600');
    await page.click('#settingsPopupButton');
    assert.equal(await errorShown(page), 'Error: The fixed reserve must be a number from 5 to 500 ms');
    await page.fill('#fixedReserveTextInput', '4');
    await page.click('#settingsPopupButton');
    assert.equal(await errorShown(page), 'Error: The fixed reserve must be a number from 5 to 500 ms');
    await page.fill('#fixedReserveTextInput', '500');
    await page.click('#settingsPopupButton');
    assert.deepEqual(await h.calls(page), [['setReceiveReserve', 'fixed', 500]]);
  });

  it('a payload it cannot read leaves the setting shown as it was', async () => {
    for (const bad of ['not json', 'null', '[]', told('Auto', 20), told('fixed', 'x'),
      JSON.stringify({ mode: 'fixed', fixedMilliseconds: 20 })]) {
      await h.emit(page, 'receiveReserveUpdated', bad);
    }
    await openPopup(page);
    assert.deepEqual(await shown(page), { automatic: true, fixed: false, value: '200', editable: false });
  });

  it('one popup at a time: an error replaces the settings popup, and the others replace it', async () => {
    await openPopup(page);
    await h.emit(page, 'configFileFailed', 'The file is not a Lumbrel configuration');
    assert.equal(await h.isShown(page, 'settingsPopup'), false);
    assert.equal(await h.isShown(page, 'errorMsgPopup'), true);
    await page.click('#errorMsgPopupCloseButton');
    // The overlay stops the mouse, not the keyboard: a top-bar button reached with the keyboard.
    for (const [button, other] of [['addSenderButton', 'addSenderPopup'], ['aboutButton', 'aboutPopup']]) {
      await openPopup(page);
      await page.focus('#' + button);
      await page.keyboard.press('Enter');
      assert.equal(await h.isShown(page, 'settingsPopup'), false, other);
      assert.equal(await h.isShown(page, other), true, other);
      await page.mouse.click(5, 5);
    }
  });
});

describe('settings before the application has told its setting', () => {
  let browser;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });

  it('nothing is chosen and Apply says so, calling nothing', async () => {
    const page = await h.openPage(browser);
    try {
      await openPopup(page);
      assert.deepEqual(await shown(page), { automatic: false, fixed: false, value: '', editable: false });
      await page.click('#settingsPopupButton');
      assert.equal(await errorShown(page), 'Error: Lumbrel has not told its setting yet');
      assert.deepEqual(await h.calls(page), []);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});
