// The streaming viewer's toolbar as a person meets it: what a screen reader names its controls, and
// what the bar tells and where its buttons stay while the session's figures change. Native playback
// against the fake shell; timers run on page.clock.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startSuite } = require('./harness/page');
const { streamingViewer } = require('./harness/viewer_streaming');

let suite;
test.before(async () => { suite = await startSuite(); });
test.after(async () => { if (suite) await suite.stop(); });
const streaming = (options) => streamingViewer(suite, options);

// The buttons of the toolbar as Chromium's accessibility tree names them, in order: what a screen
// reader reads.
async function toolbarButtons(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#toolbar' });
    const { node } = await cdp.send('DOM.describeNode', { nodeId });
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const bar = nodes.find((n) => n.backendDOMNodeId === node.backendNodeId);
    assert.ok(bar, 'the toolbar is in the accessibility tree');
    const out = [];
    const walk = (n) => {
      if (!n) return;
      if (!n.ignored && n.role && n.role.value === 'button') out.push(n.name ? n.name.value : '');
      for (const id of n.childIds || []) walk(byId.get(id));
    };
    walk(bar);
    return out;
  } finally {
    await cdp.detach();
  }
}

test('every toolbar control is named as its tooltip reads, also while the bar holds its tooltips', async () => {
  const p = await streaming();
  try {
    await p.page.mouse.move(640, 600);
    const named = [
      '显示器', '画质', '分辨率：修改对方屏幕分辨率 / 传输清晰度', '切换 适应窗口 / 原始大小', '全屏', '快捷键',
      '鼠标指针：只看对方画面里的指针 / 显示本机指针', '剪贴板同步：已开启（点击关闭）',
      '发送文件到对方电脑（也可直接拖入窗口）', '断开连接', '固定工具栏（不自动收起）', '收起工具栏（鼠标移到顶部可再展开）',
    ];
    assert.deepEqual(await toolbarButtons(p.page), named);
    const tips = () => p.page.$$eval('#toolbar button.tb-item', (bs) => bs.map((b) => b.getAttribute('title')));
    assert.deepEqual(await tips(), named);
    // Names follow the tooltips as they change.
    await p.page.click('#btn-clip');
    await p.page.click('#btn-pin');
    await p.page.click('#btn-fullscreen');
    const changed = named.slice();
    changed[4] = '退出全屏';
    changed[7] = '剪贴板同步：已关闭（点击开启）';
    changed[10] = '取消固定（工具栏会自动收起）';
    assert.deepEqual(await toolbarButtons(p.page), changed);
    await p.page.click('#btn-pin');
    await p.page.click('#btn-fullscreen');
    await p.page.click('#btn-clip');
    // Opened from its handle under a resting pointer, the bar holds every tooltip back: the names stay.
    await p.page.click('#btn-collapse');
    await p.page.mouse.move(640, 600);
    await p.page.mouse.move(640, 5);
    await p.page.clock.runFor(250);
    assert.equal(await p.page.isVisible('#tb-handle'), false);
    assert.deepEqual(await tips(), named.map(() => null));
    assert.deepEqual(await toolbarButtons(p.page), named);
    // A menu button says whether its menu is open.
    const expanded = () => p.page.getAttribute('#btn-quality', 'aria-expanded');
    assert.equal(await expanded(), 'false');
    await p.page.click('#btn-quality');
    assert.equal(await expanded(), 'true');
    await p.page.click('#btn-quality');
    assert.equal(await expanded(), 'false');
  } finally {
    await p.close();
  }
});
