// The main page's sample state and device list, and a fake shell table that serves them.
'use strict';
const { openPage } = require('./page');

const NOW = Date.parse('2026-12-13T10:00:00+08:00');

function baseState(over = {}) {
  return {
    deviceId: '123456789', deviceName: '书房电脑', platform: 'linux', online: true,
    serverUrl: 'wss://signal.example.com', serverUrlLocked: false, serverInsecure: false, serverSecure: true, serverError: null,
    allowRemote: true, verifyMode: 'temp', tempCode: 'a1b2c3d4', hasFixedPassword: false,
    refreshAfterSession: true, requireConfirm: false, launchAtLogin: false, defaultQuality: 'balanced', updateAutoCheck: true,
    activeSessions: [], hostLockedUntil: 0, version: '0.2.3', fixedPasswordNeedsReset: false,
    ...over,
  };
}

function device(id, over = {}) {
  return { id, name: '', platform: 'win', remark: '', favorite: false, lastConnectedAt: 0, savedPassword: false, online: null, ...over };
}

function sampleDevices() {
  return [
    device('111222333', { name: '办公室电脑', favorite: true, lastConnectedAt: NOW - 3600e3, savedPassword: true, online: true }),
    device('444555666', { name: 'MacBook', platform: 'mac', remark: '家里', lastConnectedAt: NOW - 86400e3 * 3, online: false }),
    device('777888999', { name: '机房服务器', platform: 'linux', lastConnectedAt: NOW - 60e3 * 5 }),
    device('222333444', { name: 'Surface', online: true }),
  ];
}

// A table over a mutable world: world.state, world.devices, world.perms, world.update.
function appHandlers(world, over = {}) {
  const clone = (v) => JSON.parse(JSON.stringify(v));
  return {
    app_get_state: () => clone(world.state),
    app_get_devices: () => clone(world.devices),
    app_check_permissions: () => clone(world.perms),
    app_get_update: () => clone(world.update || null),
    app_set_allow_remote: null, app_set_verify_mode: null, app_refresh_temp_code: null,
    app_set_fixed_password: { ok: true }, app_unlock_keyring: { ok: true }, app_set_settings: null, app_connect: { ok: true }, app_retry_server: null,
    app_set_device_favorite: null, app_set_device_remark: null, app_remove_device: null,
    app_clear_device_password: true, app_copy_text: null, app_open_external: null,
    app_open_permission_settings: null, app_quit: null, app_check_update: null, app_skip_update: null, app_open_update: null,
    ...over,
  };
}

// Opens the main page with the world served; resolves once the first state and the device list
// have been drawn.
async function openApp(suite, options = {}) {
  const world = {
    state: baseState(options.state),
    devices: options.devices || sampleDevices(),
    perms: options.perms === undefined ? { screen: 'granted', accessibility: true } : options.perms,
    update: options.update || null,
  };
  const handlers = appHandlers(world, options.handlers);
  const p = await openPage(suite, '/app/index.html', {
    kind: 'app',
    handlers,
    viewport: options.viewport,
    query: options.query,
    boot: options.boot,
    clock: options.clock === undefined ? { time: NOW } : options.clock,
    initAfter: options.initAfter,
  });
  p.world = world;
  p.handlers = handlers;
  if (options.wait !== false) {
    await p.shell.waitInvoke('app_get_state');
    await p.shell.waitInvoke('app_get_devices');
    await p.page.waitForFunction(() => document.querySelector('#card-self .card-title') !== null);
  }
  // Sends a new state as the shell's "app:state" event.
  p.pushState = async (over) => {
    world.state = { ...world.state, ...over };
    await p.emit('app:state', world.state);
  };
  p.text = (selector) => p.page.locator(selector).first().textContent();
  p.toasts = () => p.page.$$eval('#toast-layer .toast', (els) => els.map((e) => e.className.replace('toast ', '') + ':' + e.textContent));
  return p;
}

module.exports = { NOW, baseState, device, sampleDevices, appHandlers, openApp };
