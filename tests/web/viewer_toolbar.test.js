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

// What the native side reports once a second, steered by the test: the picture's rate (bytes grow by
// rate / 8 per report, one report a second on the page clock), its size and frame rate, and the
// selected pair with its round trip and the remote candidate's type.
function statsFeed() {
  const st = { rate: 0, bytes: 0, frames: 0, w: 1280, h: 720, fps: 30, rtt: 0.03, remoteType: 'host' };
  st.report = () => {
    st.bytes += Math.round(st.rate / 8);
    st.frames += st.fps;
    return [
      { id: 'IT', type: 'inbound-rtp', kind: 'video', bytesReceived: st.bytes, framesDecoded: st.frames, frameWidth: st.w, frameHeight: st.h, framesPerSecond: st.fps },
      { id: 'T', type: 'transport', selectedCandidatePairId: 'CP' },
      { id: 'CP', type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R', state: 'succeeded', currentRoundTripTime: st.rtt },
      { id: 'L', type: 'local-candidate', candidateType: 'host', protocol: 'udp', address: '192.168.1.5' },
      { id: 'R', type: 'remote-candidate', candidateType: st.remoteType, protocol: 'udp', address: '203.0.113.7' },
    ];
  };
  return st;
}
// Runs the page clock a second at a time, each second answered by its own report, until the page
// shows it: each report's frame rate is one more than the last one's, and the strip shows it.
async function seconds(p, st, n) {
  for (let i = 0; i < n; i++) {
    st.fps += 1;
    await p.page.clock.runFor(1000);
    const want = st.fps + ' fps';
    let shown = '';
    for (let k = 0; k < 200 && shown !== want; k++) {
      if (k) await new Promise((r) => setTimeout(r, 25));
      shown = await p.page.locator('#st-fps').innerText();
    }
    assert.equal(shown, want, 'the page shows each second\'s report');
  }
}
const badge = async (p) => ((await p.page.isVisible('#st-abr')) ? await p.page.getAttribute('#st-abr', 'title') : null);

// The host says the path has lowered its rate; the badge blames the network only while the picture
// uses what the path allows. A still screen under a lowered cap is held by its content, not the
// network (the case seen: a clean 5 Mbit/s link, the picture at 270 kbit/s, the badge up).
test('the 自动降码率 badge shows only while the picture runs at the rate the path allows', async () => {
  const st = statsFeed();
  const p = await streaming({ handlers: { native_stats: () => st.report() } });
  try {
    const lowered = { t: 'abr', auto: true, bitrate: 1500000, ceiling: 5000000, loss: 0.031, rtt: 84 };
    const TIP = '网络不佳，被控端已自动把码率上限降到 1.5 Mbps（当前画质上限 5.0 Mbps）\n丢包率：3.1%\nRTT：84 ms\n网络恢复后会自动回升';
    const steps = [
      // [what the host said (or nothing new), the picture's rate, seconds, the badge's tooltip or null]
      [lowered, 270000, 3, null],
      [null, 1400000, 3, TIP],
      [null, 200000, 3, null],  // the screen went still: the cap no longer holds it
      [null, 1300000, 3, TIP],
      [{ ...lowered, auto: false, bitrate: 5000000 }, 4800000, 2, null],  // the path lets it go
      [{ ...lowered, bitrate: 5000000 }, 4800000, 2, null],  // at the ceiling is not lowered
      [{ t: 'abr', auto: true, bitrate: 1500000 }, 1400000, 2, null],  // no ceiling: ignored
      [lowered, 1400000, 1, TIP],
    ];
    for (const [i, [said, rate, n, want]] of steps.entries()) {
      if (said) await p.host(said);
      st.rate = rate;
      await seconds(p, st, n);
      assert.equal(await badge(p), want, `step ${i}: ${rate} bit/s`);
    }
  } finally {
    await p.close();
  }
});

// The bar is centred: anything that changes its width moves every button, and a click aimed at one
// lands beside it. The figures, the badge and the peer's warning mark change; the buttons stay.
test('the toolbar\'s buttons stay in place as the figures change, the badge shows and the link wavers', async () => {
  for (const width of [1280, 1500]) {
    const st = statsFeed();
    const p = await streaming({ handlers: { native_stats: () => st.report() } });
    try {
      await p.page.setViewportSize({ width, height: 800 });
      await p.page.click('#btn-pin');  // the bar stays open throughout
      const boxes = () => p.page.$$eval('#toolbar > .tb-item, #toolbar > .tb-menu-wrap > .tb-item', (items) =>
        items.map((b) => { const r = b.getBoundingClientRect(); return `${b.id || b.className} ${r.left.toFixed(1)}..${r.right.toFixed(1)}`; }));
      const first = await boxes();
      assert.equal(await p.page.locator('#st-bitrate').innerText(), '0 Kbps');
      const looks = [
        { rate: 270000, fps: 8, rtt: 0.004, w: 800, h: 600, remoteType: 'host' },
        { rate: 12300000, fps: 120, rtt: 1.234, w: 3840, h: 2160, remoteType: 'relay' },
        { rate: 960000, fps: 60, rtt: 0.35, w: 1920, h: 1080, remoteType: 'host' },
      ];
      for (const look of looks) {
        Object.assign(st, look);
        await seconds(p, st, 2);
        assert.deepEqual(await boxes(), first, `${width} px: ${JSON.stringify(look)}: ${await p.page.locator('#toolbar .tb-stats').innerText()}`);
      }
      await p.host({ t: 'abr', auto: true, bitrate: 1000000, ceiling: 5000000, loss: 0.2, rtt: 400 });
      await seconds(p, st, 2);
      assert.equal(await p.page.isVisible('#st-abr'), true);
      assert.deepEqual(await boxes(), first, `${width} px: the badge`);
      await p.emit('native:state', { connectionState: 'disconnected' });
      await p.page.waitForSelector('#banner:not(.hidden)');
      assert.equal(await p.page.isVisible('#tb-peer-warn'), true);
      assert.deepEqual(await boxes(), first, `${width} px: the warning mark`);
    } finally {
      await p.close();
    }
  }
});
