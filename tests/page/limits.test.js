'use strict';
// The routing's limits: the page takes them from the application (qmlWrapper.routingLimits)
// and refuses a new sender beyond them; a change the application refuses is shown, and the
// lists it sends next replace what the page had shown.

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

async function addSender(page, name, channels) {
  await page.click('#addSenderButton');
  // Set from a script, as a paste or another client could: the field's own maxlength
  // does not stop it, the page's check must.
  await page.evaluate(([n, c]) => {
    document.getElementById('senderNameTextInput').value = n;
    document.getElementById('senderChannelsTextInput').value = c;
  }, [name, channels]);
  await page.click('#addSenderPopupButton');
}

async function popupError(page) {
  return (await h.isShown(page, 'addSenderErrorMsg')) ? h.text(page, 'addSenderErrorMsg') : null;
}

async function closePopup(page) {
  if (await h.isShown(page, 'addSenderPopup')) await page.click('#mainOverlay', { position: { x: 10, y: 10 } });
}

describe('routing limits', () => {
  let browser;
  let page;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });
  afterEach(async () => {
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('are the application\'s: names, channels and the number of senders', async () => {
    page = await h.openPage(browser, {
      routingLimits: { maxSenders: 3, maxChannelsPerSender: 8, maxSenderNameLength: 10 },
    });
    await h.setSenders(page, [['Out A', 2], ['Out B', 1]]);
    assert.equal(await page.getAttribute('#senderNameTextInput', 'maxlength'), '10');

    // [name, channels, error shown (null: added)], in this order.
    const steps = [
      ['Eleven Char', '2', 'Error: Sender name is longer than 10 characters'],
      ['Ten  Chars', '9', 'Error: Sender channels must be a whole number from 1 to 8'],
      ['Ten  Chars', '0', 'Error: Sender channels must be a whole number from 1 to 8'],
      ['Ten  Chars', '8', null],
      ['Fourth', '1', 'Error: A routing holds at most 3 senders'],
    ];
    for (const [name, channels, error] of steps) {
      await addSender(page, name, channels);
      assert.equal(await popupError(page), error, `${name} with ${channels}`);
      await closePopup(page);
    }
    assert.deepEqual(await h.calls(page), [['senderAdded', 'Ten  Chars', 8]]);
    assert.deepEqual((await h.tree(page, 'senders')).map((t) => t[0]), ['Out A', 'Out B', 'Ten  Chars']);

    // One sender fewer, one more fits again.
    await h.setSenders(page, [['Out A', 2]]);
    await addSender(page, 'Fourth', '1');
    assert.equal(await popupError(page), null);
  });

  it('count a name as the application does: a character beyond the BMP counts twice', async () => {
    page = await h.openPage(browser);
    const longest = h.ROUTING_LIMITS.maxSenderNameLength;
    const mic = '\u{1F3A4}';
    await addSender(page, mic.repeat(longest / 2) + 'x', '1');
    assert.equal(await popupError(page), `Error: Sender name is longer than ${longest} characters`);
    await closePopup(page);
    await addSender(page, mic.repeat(longest / 2), '1');
    assert.equal(await popupError(page), null);
    assert.deepEqual(await h.calls(page), [['senderAdded', mic.repeat(longest / 2), 1]]);
  });

  it('a change the application refuses is shown, and its lists replace the page\'s', async () => {
    page = await h.openPage(browser);
    await h.setSources(page, [['HOST (Mix)', 2]]);
    await h.setSenders(page, [['Out A', 2]]);
    await h.setConnections(page, [['HOST (Mix)', 1, 'Out A', 0]]);
    // A sender the page let through (its limits were those of an older application).
    await addSender(page, 'Wide', '8');
    assert.deepEqual((await h.tree(page, 'senders')).map((t) => t[0]), ['Out A', 'Wide']);

    const message = 'Sender "Wide" was not added: sender channels must be a whole number from 1 to 4';
    await h.emit(page, 'routingChangeRefused', message);
    assert.equal(await h.isShown(page, 'errorMsgPopup'), true);
    assert.equal(await h.text(page, 'errorMsgPopupText'), message);
    await h.setSenders(page, [['Out A', 2]]);
    await h.setConnections(page, [['HOST (Mix)', 1, 'Out A', 0]]);
    assert.deepEqual(await h.tree(page, 'senders'), [['Out A', ['CH 1', 'CH 2'], true]]);
    assert.deepEqual(await h.connections(page), [['HOST (Mix)', 'CH 2', 'Out A', 'CH 1']]);
    await page.click('#errorMsgPopupCloseButton');
    assert.equal(await h.isShown(page, 'mainOverlay'), false);
  });

  it('without limits from the application, only its own refusal bounds a sender', async () => {
    page = await h.openPage(browser, { routingLimits: undefined });
    assert.equal(await page.getAttribute('#senderNameTextInput', 'maxlength'), null);
    await addSender(page, 'n'.repeat(50), '1000');
    assert.equal(await popupError(page), null);
    await addSender(page, 'Negative', '-1');
    assert.equal(await popupError(page), 'Error: Sender channels must be a whole number from 1');
    assert.deepEqual(await h.calls(page), [['senderAdded', 'n'.repeat(50), 1000]]);
  });
});
