'use strict';
// "Add sender": the popup, its validation and a successful add.

const { describe, it, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

async function openPopup(page) {
  await page.click('#addSenderButton');
  assert.equal(await h.isShown(page, 'addSenderPopup'), true);
  assert.equal(await h.isShown(page, 'mainOverlay'), true);
}

async function fill(page, name, channels) {
  await page.fill('#senderNameTextInput', name);
  await page.fill('#senderChannelsTextInput', channels);
}

async function submit(page) {
  await page.click('#addSenderPopupButton');
}

describe('add sender', () => {
  let browser;
  let page;
  before(async () => { browser = await h.launchBrowser(); });
  after(async () => { await browser.close(); });
  beforeEach(async () => {
    page = await h.openPage(browser);
    await h.setSenders(page, [['Out A', 2], ['Stage Left', 1]]);
  });
  afterEach(async () => {
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // [name, channels text, message]. Tests run in this order: name, channels, duplicate, the
  // channel count itself.
  const refused = [
    ['', '', 'Error: Sender name is required'],
    ['', '2', 'Error: Sender name is required'],
    ['   ', '2', 'Error: Sender name is required'],
    ['New', '', 'Error: Sender channels is required'],
    ['New', '  ', 'Error: Sender channels is required'],
    ['Out A', '', 'Error: Sender channels is required'],
    ['Out A', '2', 'Error: Sender name already in use'],
    ['Out A', 'abc', 'Error: Sender name already in use'],
    ['Stage Left', '1', 'Error: Sender name already in use'],
    ['New', '0', 'Error: Sender channels must be a whole number from 1 to 64'],
    ['New', '-2', 'Error: Sender channels must be a whole number from 1 to 64'],
    ['New', '2.5', 'Error: Sender channels must be a whole number from 1 to 64'],
    ['New', '1e2', 'Error: Sender channels must be a whole number from 1 to 64'],
    ['New', 'two', 'Error: Sender channels must be a whole number from 1 to 64'],
    ['New', '0x10', 'Error: Sender channels must be a whole number from 1 to 64'],
    ['New', '8ch', 'Error: Sender channels must be a whole number from 1 to 64'],
    ['New', '65', 'Error: Sender channels must be a whole number from 1 to 64'],
    ['New', '99999999999999999999', 'Error: Sender channels must be a whole number from 1 to 64'],
    ['New', '\u0664', 'Error: Sender channels must be a whole number from 1 to 64'],
  ];
  for (const [name, channels, message] of refused) {
    it(`refuses name ${JSON.stringify(name)} with channels ${JSON.stringify(channels)}`, async () => {
      await openPopup(page);
      await fill(page, name, channels);
      await submit(page);
      assert.equal(await h.isShown(page, 'addSenderErrorMsg'), true);
      assert.equal(await h.text(page, 'addSenderErrorMsg'), message);
      assert.equal(await h.isShown(page, 'addSenderPopup'), true);
      assert.equal(await h.isShown(page, 'mainOverlay'), true);
      assert.deepEqual(await h.calls(page), []);
      assert.deepEqual((await h.tree(page, 'senders')).map((t) => t[0]), ['Out A', 'Stage Left']);
    });
  }

  // [name, channels text, channel count passed on]
  const accepted = [
    ['New', '2', 2],
    ['New', '1', 1],
    ['New', '64', 64],
    ['New', ' 8 ', 8],
    ['New', '007', 7],
    ['out a', '1', 1],
    ['Out A ', '1', 1],
    ['Ü "quoted" <name> & more', '3', 3],
  ];
  for (const [name, channels, count] of accepted) {
    it(`adds name ${JSON.stringify(name)} with channels ${JSON.stringify(channels)}`, async () => {
      await openPopup(page);
      await fill(page, name, channels);
      await submit(page);
      assert.deepEqual(await h.calls(page), [['senderAdded', name, count]]);
      const senders = await h.tree(page, 'senders');
      assert.equal(senders.length, 3);
      assert.deepEqual(senders[2], [name, Array.from({ length: count }, (_, i) => `CH ${i + 1}`), true]);
      assert.equal(await h.isShown(page, 'addSenderPopup'), false);
      assert.equal(await h.isShown(page, 'mainOverlay'), false);
      assert.equal(await h.isShown(page, 'addSenderErrorMsg'), false);
    });
  }

  it('a failure, then a success, hides the error line; a new sender can be linked at once', async () => {
    await h.setSources(page, [['HOST (Mix)', 2]]);
    await openPopup(page);
    await fill(page, 'Out A', '2');
    await submit(page);
    assert.equal(await h.isShown(page, 'addSenderErrorMsg'), true);
    await fill(page, 'Monitor', '2');
    await submit(page);
    assert.equal(await h.isShown(page, 'addSenderErrorMsg'), false);
    assert.equal(await h.isShown(page, 'addSenderPopup'), false);

    await h.clickLeaf(page, 'sources', 'HOST (Mix)', 2);
    await h.clickLeaf(page, 'senders', 'Monitor', 1);
    await h.link(page);
    assert.deepEqual(await h.calls(page), [
      ['senderAdded', 'Monitor', 2],
      ['connectionAdded', 'HOST (Mix)', 1, 'Monitor', 0],
    ]);
  });

  it('the popup keeps its texts and its error line between openings', async () => {
    await openPopup(page);
    await fill(page, 'Out A', '4');
    await submit(page);
    await page.click('#mainOverlay', { position: { x: 10, y: 10 } });
    assert.equal(await h.isShown(page, 'addSenderPopup'), false);
    assert.equal(await h.isShown(page, 'mainOverlay'), false);
    await openPopup(page);
    assert.equal(await page.inputValue('#senderNameTextInput'), 'Out A');
    assert.equal(await page.inputValue('#senderChannelsTextInput'), '4');
    assert.equal(await h.isShown(page, 'addSenderErrorMsg'), true);
    assert.equal(await h.text(page, 'addSenderErrorMsg'), 'Error: Sender name already in use');
  });

  it('the name field takes at most 40 characters', async () => {
    await openPopup(page);
    assert.equal(await page.getAttribute('#senderNameTextInput', 'maxlength'), '40');
    await page.click('#senderNameTextInput');
    await page.keyboard.type('x'.repeat(50));
    await page.fill('#senderChannelsTextInput', '1');
    await submit(page);
    assert.deepEqual(await h.calls(page), [['senderAdded', 'x'.repeat(40), 1]]);
  });

  it('a name longer than 40 characters set from a script is refused', async () => {
    await openPopup(page);
    await page.evaluate(() => { document.getElementById('senderNameTextInput').value = 'y'.repeat(41); });
    await page.fill('#senderChannelsTextInput', '1');
    await submit(page);
    assert.equal(await h.text(page, 'addSenderErrorMsg'), 'Error: Sender name is longer than 40 characters');
    assert.deepEqual(await h.calls(page), []);
  });

  it('Enter in a field adds the sender', async () => {
    await openPopup(page);
    await fill(page, 'Keyboard', '2');
    await page.press('#senderChannelsTextInput', 'Enter');
    assert.deepEqual(await h.calls(page), [['senderAdded', 'Keyboard', 2]]);
    assert.equal(await h.isShown(page, 'addSenderPopup'), false);
  });

  it('a sender added on the page is replaced by the next senders list', async () => {
    await openPopup(page);
    await fill(page, 'Temp', '2');
    await submit(page);
    await h.setSenders(page, [['Out A', 2]]);
    assert.deepEqual((await h.tree(page, 'senders')).map((t) => t[0]), ['Out A']);
  });

  it('the popup\'s fields and labels', async () => {
    const fields = await page.evaluate(() =>
      [...document.querySelectorAll('#addSenderPopup .primary-text-input')].map((box) => [
        box.className, box.querySelector('input').id, box.querySelector('input').className,
        box.querySelector('.label').textContent, !!box.querySelector('span.highlight'),
      ]));
    assert.deepEqual(fields, [
      ['primary-text-input', 'senderNameTextInput', 'input', 'Sender Name', true],
      ['primary-text-input mt-1', 'senderChannelsTextInput', 'input', 'Sender Channels', true],
    ]);
    assert.equal(await h.text(page, 'addSenderPopupButton'), 'Add Sender');
  });
});
