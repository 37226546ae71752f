// The pages' shared DOM kit: building elements whose values are always text, showing and hiding,
// a control's tooltip with its accessible name, and named timers. Loaded with a plain script element
// before a page's own scripts; published as the frozen `window.MolvexKit`. No state of its own.
(function () {
  'use strict';

  // An element from a tag, properties and children. Values become text nodes or attribute values,
  // never markup: "text" sets the text, "class" the class name, "style" the inline style, a function
  // under "on…" listens to that event, "disabled", "checked" and "hidden" set the property; null,
  // undefined and false leave a property or a child out.
  function h(tag, props, ...kids) {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === null || value === undefined || value === false) continue;
        if (key === 'class') node.className = value;
        else if (key === 'text') node.textContent = String(value);
        else if (key === 'style') node.style.cssText = value;
        else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
        else if (key === 'disabled' || key === 'checked' || key === 'hidden') node[key] = Boolean(value);
        else node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    for (const kid of kids.flat()) {
      if (kid === null || kid === undefined || kid === false) continue;
      node.append(kid instanceof Node ? kid : String(kid));
    }
    return node;
  }

  // The short form: a tag, a class name and a text.
  const el = (tag, cls, text) => h(tag, { class: cls || null, text: text == null ? null : text });

  // Shown or hidden through the class "hidden" (the page's style sheet hides it).
  const show = (node, on) => node && node.classList.toggle('hidden', !on);

  // A control's tooltip and its name for assistive technology, always set together. The name is an
  // attribute of its own, so that it stays while a page holds a tooltip back.
  function setTip(node, text) {
    node.title = text;
    node.setAttribute('aria-label', text);
  }

  // Named timers: one per name, a new one (once or repeating) replaces the old one; a page ends them
  // all at its teardown. The platform's timer functions are looked up at each call, so a test's
  // fake clock drives them.
  function createTimers() {
    const live = new Map();  // name -> {id, repeat}
    function cancel(name) {
      const t = live.get(name);
      if (!t) return;
      if (t.repeat) clearInterval(t.id);
      else clearTimeout(t.id);
      live.delete(name);
    }
    return Object.freeze({
      after(name, ms, fn) {
        cancel(name);
        live.set(name, { id: setTimeout(() => { live.delete(name); fn(); }, ms), repeat: false });
      },
      every(name, ms, fn) {
        cancel(name);
        live.set(name, { id: setInterval(fn, ms), repeat: true });
      },
      cancel,
      has: (name) => live.has(name),
      cancelAll() {
        for (const name of Array.from(live.keys())) cancel(name);
      },
    });
  }

  window.MolvexKit = Object.freeze({ h, el, show, setTip, createTimers });
})();
