// The main window's page kit: the line icons, toasts, pop-overs with their menus, and dialogs.
// Loaded before app.js, which builds it once with what it needs of the page. Values from outside go
// in as text (through the shared kit's element builder); only the icons' own constant markup is parsed.
window.__molvexAppKit = function appKit(page) {
  'use strict';
  const { S, $, setTimer, clearTimer, FAIL } = page;
  const { h } = window.MolvexKit;

  // Line icons on a 24-unit grid, drawn in the current colour. Our own constant markup.
  const ICONS = {
    logo: '<svg viewBox="0 0 24 24"><rect x="1" y="1" width="22" height="22" rx="6" fill="#1d1d1f"/><path d="M7 8.5a3.5 3.5 0 0 1 7 0v2" fill="none" stroke="#fff" stroke-width="2.2" stroke-linecap="round"/><path d="M17 15.5a3.5 3.5 0 0 1-7 0v-2" fill="none" stroke="#f5b82e" stroke-width="2.2" stroke-linecap="round"/></svg>',
    chevron: '<svg viewBox="0 0 24 24"><path d="M6 9l6 6 6-6"/></svg>',
    devices: '<svg viewBox="0 0 24 24"><rect x="2" y="4" width="14" height="10" rx="2"/><path d="M6 18h6M9 14v4"/><rect x="18" y="8" width="4" height="10" rx="1"/></svg>',
    remote: '<svg viewBox="0 0 24 24"><rect x="2" y="3" width="20" height="14" rx="2"/><path d="M8 21h8M12 17v4M9 10l2 2 4-4"/></svg>',
    star: '<svg viewBox="0 0 24 24"><path d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z"/></svg>',
    starFilled: '<svg viewBox="0 0 24 24"><path fill="currentColor" d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z"/></svg>',
    sessions: '<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/></svg>',
    bell: '<svg viewBox="0 0 24 24"><path d="M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20a2 2 0 0 0 4 0"/></svg>',
    user: '<svg viewBox="0 0 24 24"><circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/></svg>',
    menu: '<svg viewBox="0 0 24 24"><path d="M4 6h16M4 12h16M4 18h16"/></svg>',
    search: '<svg viewBox="0 0 24 24"><circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/></svg>',
    eye: '<svg viewBox="0 0 24 24"><path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/></svg>',
    eyeOff: '<svg viewBox="0 0 24 24"><path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/><path d="M3 3l18 18"/></svg>',
    gear: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/></svg>',
    updown: '<svg viewBox="0 0 24 24"><path d="M8 9l4-4 4 4M8 15l4 4 4-4"/></svg>',
    copy: '<svg viewBox="0 0 24 24"><rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/></svg>',
    share: '<svg viewBox="0 0 24 24"><circle cx="18" cy="5" r="3"/><circle cx="6" cy="12" r="3"/><circle cx="18" cy="19" r="3"/><path d="M8.6 13.5l6.8 4M15.4 6.5l-6.8 4"/></svg>',
    lock: '<svg viewBox="0 0 24 24"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>',
    more: '<svg viewBox="0 0 24 24"><circle cx="5" cy="12" r="1.2"/><circle cx="12" cy="12" r="1.2"/><circle cx="19" cy="12" r="1.2"/></svg>',
    check: '<svg viewBox="0 0 24 24"><path d="M5 12l5 5 9-10"/></svg>',
    checkCircle: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M8 12l3 3 5-6"/></svg>',
    alertCircle: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M12 7v6M12 16.5v.5"/></svg>',
    infoCircle: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.5"/></svg>',
    warning: '<svg viewBox="0 0 24 24"><path d="M12 3l10 18H2z"/><path d="M12 10v5M12 18v.5"/></svg>',
    into: '<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="13" rx="2"/><path d="M12 7v6M9 10l3 3 3-3M8 21h8"/></svg>',
    outof: '<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="13" rx="2"/><path d="M12 13V7M9 10l3-3 3 3M8 21h8"/></svg>',
    power: '<svg viewBox="0 0 24 24"><path d="M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0"/></svg>',
    edit: '<svg viewBox="0 0 24 24"><path d="M4 20h4L19 9l-4-4L4 16z"/></svg>',
    refresh: '<svg viewBox="0 0 24 24"><path d="M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7"/></svg>',
    trash: '<svg viewBox="0 0 24 24"><path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/></svg>',
    info: '<svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.5"/></svg>',
    settings: '<svg viewBox="0 0 24 24"><path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0"/><circle cx="16" cy="6" r="2"/><circle cx="10" cy="12" r="2"/><circle cx="18" cy="18" r="2"/></svg>',
    shield: '<svg viewBox="0 0 24 24"><path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"/></svg>',
    download: '<svg viewBox="0 0 24 24"><path d="M12 4v11M7 10l5 5 5-5M4 20h16"/></svg>',
    close: '<svg viewBox="0 0 24 24"><path d="M6 6l12 12M18 6L6 18"/></svg>',
    mac: '<svg viewBox="0 0 24 24"><path d="M16 3c0 2-1.5 3.5-3.3 3.5C12.6 4.6 14.2 3 16 3zM12.5 8c1 0 2-.7 3.3-.7 1.5 0 2.7.8 3.4 2-3 1.7-2.5 6 .6 7.2-.6 1.6-1.7 3.5-3.2 3.5-1.2 0-1.6-.7-3.1-.7s-2 .7-3.1.7C7.6 20 5 16.4 5 12.8 5 9.7 7 8 8.9 8c1.3 0 2.4.8 3.6.8z"/></svg>',
    win: '<svg viewBox="0 0 24 24"><path d="M3 5.5l7.5-1v7H3zM12 4.3L21 3v8.5h-9zM3 12.5h7.5v7L3 18.5zM12 12.5h9V21l-9-1.3z"/></svg>',
    linux: '<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="14" rx="2"/><path d="M7 9l3 2.5L7 14M12 14h5M9 21h6"/></svg>',
    emptyStar: '<svg viewBox="0 0 24 24"><path d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z"/></svg>',
  };

  const iconCache = new Map();
  function icon(name, cls) {
    let tpl = iconCache.get(name);
    if (!tpl) {
      tpl = document.createElement('template');
      tpl.innerHTML = ICONS[name] || ICONS.info;
      iconCache.set(name, tpl);
    }
    const span = h('span', { class: 'icon' + (cls ? ' ' + cls : '') });
    span.append(tpl.content.cloneNode(true));
    return span;
  }

  function platformIcon(p) {
    return icon(p === 'mac' ? 'mac' : p === 'win' ? 'win' : 'linux', 'platform');
  }

  // ---- toasts --------------------------------------------------------------------------------

  function toast(text, kind = 'ok') {
    const layer = $('toast-layer');
    const el = h('div', { class: 'toast ' + kind },
      icon(kind === 'err' ? 'alertCircle' : kind === 'info' ? 'infoCircle' : 'checkCircle'),
      h('span', { class: 'toast-text', text: String(text) }));
    layer.prepend(el);
    while (layer.children.length > 3) layer.lastElementChild.remove();
    setTimeout(() => removeToast(el), kind === 'err' ? 3200 : 2200);
    return el;
  }
  function removeToast(el) {
    if (!el.isConnected || el.classList.contains('leaving')) return;
    el.classList.add('leaving');
    setTimeout(() => el.remove(), 220);
  }

  function errText(e) {
    return e && e.message !== undefined ? String(e.message) : String(e);
  }
  async function safe(promise, failMsg) {
    try {
      return await promise;
    } catch (e) {
      console.warn('[app] 操作失败', errText(e));
      toast(failMsg || '操作失败：' + errText(e), 'err');
      return FAIL;
    }
  }

  // ---- pop-overs -----------------------------------------------------------------------------

  function closePopover() {
    if (!S.popover) return;
    const p = S.popover;
    S.popover = null;
    p.el.remove();
    clearTimer('popover-tick');
    if (p.onClose) p.onClose();
  }
  function openPopover(anchor, build, opts = {}) {
    if (S.popover && S.popover.anchor === anchor) { closePopover(); return null; }
    closePopover();
    const el = h('div', { class: 'popover' + (opts.cls ? ' ' + opts.cls : '') });
    if (opts.width) el.style.width = opts.width + 'px';
    $('popover-layer').append(el);
    S.popover = { el, anchor, onClose: opts.onClose, build };
    build(el);
    placePopover(el, anchor, opts.alignRight);
    return el;
  }
  function placePopover(el, anchor, alignRight) {
    const a = anchor.getBoundingClientRect();
    const w = el.offsetWidth;
    const ht = el.offsetHeight;
    let left = alignRight ? a.right - w : a.left;
    left = Math.max(8, Math.min(left, window.innerWidth - w - 8));
    let top = a.bottom + 6;
    if (top + ht > window.innerHeight - 8) top = Math.max(8, a.top - 6 - ht);
    el.style.left = left + 'px';
    el.style.top = top + 'px';
  }
  // items: {icon, text, check, danger, switch: {value, onChange}, action} | 'sep' | {note}
  function buildMenu(items) {
    const menu = h('div', { class: 'menu' });
    for (const it of items) {
      if (!it) continue;
      if (it === 'sep') { menu.append(h('div', { class: 'menu-sep' })); continue; }
      if (it.note) { menu.append(h('div', { class: 'menu-note', text: it.note })); continue; }
      const row = h('button', { type: 'button', class: 'menu-item' + (it.danger ? ' danger' : '') },
        it.icon ? icon(it.icon) : h('span', { class: 'icon' }), h('span', { class: 'menu-text', text: it.text }));
      if (it.switch) {
        const sw = switchEl(it.switch.value, (v) => it.switch.onChange(v));
        row.append(sw);
        row.addEventListener('click', (e) => { if (!sw.contains(e.target)) sw.querySelector('input').click(); });
      } else {
        if (it.check) row.append(icon('check', 'menu-check'));
        row.addEventListener('click', () => { closePopover(); it.action(); });
      }
      menu.append(row);
    }
    return menu;
  }
  function switchEl(value, onChange) {
    const input = h('input', { type: 'checkbox', checked: Boolean(value) });
    input.addEventListener('change', () => onChange(input.checked));
    return h('label', { class: 'switch' }, input, h('span', { class: 'slider' }));
  }

  // ---- dialogs -------------------------------------------------------------------------------

  const modals = [];
  // buttons: {text, kind: 'primary'|'danger'|'link-danger'|'plain', left, action -> false keeps it open}
  function openModal({ title, body, buttons, wide, onClose }) {
    closePopover();
    const box = h('div', { class: 'modal' + (wide ? ' wide' : ''), role: 'dialog' });
    const mask = h('div', { class: 'mask' }, box);
    const entry = { mask, box, onClose, closed: false };
    const close = () => {
      if (entry.closed) return;
      entry.closed = true;
      mask.remove();
      modals.splice(modals.indexOf(entry), 1);
      if (onClose) onClose();
    };
    entry.close = close;
    const head = h('div', { class: 'modal-head' }, h('div', { class: 'modal-title', text: title }),
      h('button', { type: 'button', class: 'icon-btn', title: '关闭', onclick: close }, icon('close')));
    const foot = h('div', { class: 'modal-foot' });
    const left = (buttons || []).filter((b) => b.left);
    const right = (buttons || []).filter((b) => !b.left);
    for (const b of [...left, { spacer: true }, ...right]) {
      if (b.spacer) { foot.append(h('span', { class: 'spacer' })); continue; }
      const btn = h('button', { type: 'button', class: 'btn ' + (b.kind || 'plain'), text: b.text });
      btn.addEventListener('click', async () => {
        btn.disabled = true;
        let keep;
        try { keep = b.action ? await b.action() : undefined; } finally { btn.disabled = false; }
        if (keep !== false) close();
      });
      foot.append(btn);
    }
    box.append(head, h('div', { class: 'modal-body' }, body), foot);
    let downOnMask = false;
    mask.addEventListener('mousedown', (e) => { downOnMask = e.target === mask; });
    mask.addEventListener('mouseup', (e) => { if (downOnMask && e.target === mask) close(); downOnMask = false; });
    $('modal-layer').append(mask);
    modals.push(entry);
    // Focus now, while nothing else can have moved it: a later focus would pull the caret out of
    // a field the user (or a quick typist) has already clicked into.
    const first = box.querySelector('.modal-body input:not([disabled])');
    if (first) { first.focus(); if (first.select) first.select(); }
    return entry;
  }
  // The save button of a dialog, for Enter in its fields.
  const clickPrimary = (entry) => { const b = entry.box.querySelector('.modal-foot .btn.primary'); if (b && !b.disabled) b.click(); };

  return {
    icon, platformIcon, toast, removeToast, errText, safe, closePopover, openPopover, buildMenu, switchEl, modals, openModal,
    clickPrimary,
  };
};
