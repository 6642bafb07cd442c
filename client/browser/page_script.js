// The in-page half of the agent's browser tools. The driver installs this text in an isolated
// world of every document: it shares the page's DOM, but the page's own scripts cannot see the
// object below. Every refusal is a thrown Error whose message is written for the agent.
(() => {
  if (window.__quillmarshBrowser) return;

  let refs = new Map();
  let observedOptions = new Map();
  let serial = 0;
  const epoch = crypto.getRandomValues(new Uint32Array(1))[0].toString(16);
  let marker = null;
  let cursor = null;
  let badge = null;

  const STALE_OR_HIDDEN = 'That reference is stale or hidden. Read a fresh browser_snapshot.';
  const TEXT_FIELDS = ['text', 'search', 'email', 'tel', 'url', 'number'];
  // Inputs that take no typed text at all; other non-text types (password, file, dates) are
  // protected fields instead.
  const NOT_TYPED = ['checkbox', 'radio', 'button', 'submit', 'reset', 'image', 'range', 'color'];
  const WALK = 'a[href],button,input:not([type="hidden" i]),textarea,select,summary,' +
    '[role="button"],[role="link"],[role="tab"],[role="checkbox"],[role="textbox"]';

  const visible = (el) => {
    const rect = el.getBoundingClientRect();
    if (!(rect.width > 0 && rect.height > 0)) return false;
    const style = getComputedStyle(el);
    return style.visibility !== 'hidden' && style.display !== 'none';
  };

  const cut = (value, max) => String(value).slice(0, max);

  const accessibleName = (el) => {
    const label = el.labels && el.labels.length ? el.labels[0].innerText : '';
    const sources = [el.getAttribute('aria-label'), label, el.getAttribute('placeholder'), el.innerText,
      el.getAttribute('title'), el.getAttribute('alt'), el.getAttribute('name')];
    const first = sources.find((s) => typeof s === 'string' && s !== '');
    return first === undefined ? '' : first.trim().slice(0, 180);
  };

  const showOverlay = () => {
    if (marker && marker.isConnected) return;
    marker = document.createElement('div');
    marker.setAttribute('aria-hidden', 'true');
    marker.setAttribute('style', 'position:fixed;inset:0;pointer-events:none;z-index:2147483647');
    const shadow = marker.attachShadow({ mode: 'closed' });
    const style = document.createElement('style');
    style.textContent =
      '.cursor{position:fixed;width:18px;height:18px;border:3px solid white;background:#6355d8;' +
      'border-radius:50%;box-shadow:0 0 0 2px #6355d8;left:24px;top:90px;transform:translate(-50%,-50%)}' +
      '.cursor.click{box-shadow:0 0 0 12px #6355d855}' +
      '.badge{position:fixed;right:18px;top:14px;background:#332c62;color:white;border:1px solid #8275df;' +
      'border-radius:8px;padding:8px 12px;font:13px system-ui;max-width:300px}';
    cursor = document.createElement('div');
    cursor.className = 'cursor';
    badge = document.createElement('div');
    badge.className = 'badge';
    badge.textContent = 'Quillmarsh browser';
    shadow.append(style, cursor, badge);
    (document.body || document.documentElement).appendChild(marker);
  };

  const status = (text) => {
    showOverlay();
    badge.textContent = String(text).slice(0, 140);
    return true;
  };

  const isSelect = (el) => el instanceof HTMLSelectElement;

  const optionRecord = (option) => ({
    value: cut(option.value, 256),
    label: cut(option.label, 180),
    disabled: option.disabled || !!(option.parentElement instanceof HTMLOptGroupElement &&
      option.parentElement.disabled),
    selected: option.selected,
  });

  const controlRecord = (el, ref) => {
    const role = el.getAttribute('role');
    const record = {
      ref,
      role: role ? role : el.tagName.toLowerCase(),
      name: accessibleName(el),
    };
    const type = el.getAttribute('type');
    if (type) record.type = type;
    if ('value' in el && el.value !== undefined && el.value !== null &&
        !(el instanceof HTMLInputElement && el.type === 'password')) {
      record.value = cut(el.value, 256);
    }
    record.disabled = !!el.disabled;
    record.focused = document.activeElement === el;
    const rect = el.getBoundingClientRect();
    record.in_view = rect.top < window.innerHeight && rect.bottom > 0;
    if (isSelect(el)) record.options = Array.from(el.options).slice(0, 60).map(optionRecord);
    return record;
  };

  const snapshot = (label) => {
    status(label + ' · ready');
    refs = new Map();
    observedOptions = new Map();
    const controls = [];
    for (const el of document.querySelectorAll(WALK)) {
      if (controls.length >= 120) break;
      if (!visible(el)) continue;
      serial += 1;
      const ref = epoch + '-e' + serial;
      refs.set(ref, el);
      if (isSelect(el)) {
        observedOptions.set(ref, Array.from(el.options).slice(0, 60).map((option) => ({ option, value: option.value })));
      }
      controls.push(controlRecord(el, ref));
    }
    return {
      url: document.URL,
      title: document.title,
      text: document.body ? document.body.innerText.slice(0, 14000) : '',
      controls,
    };
  };

  const resolve = (ref) => {
    const el = refs.get(ref);
    if (!el || !el.isConnected || !visible(el)) throw new Error(STALE_OR_HIDDEN);
    if (el.disabled || el.getAttribute('aria-disabled') === 'true') throw new Error('This control is disabled.');
    return el;
  };

  const fieldRule = (el) => {
    const input = el instanceof HTMLInputElement;
    if ((!input && !(el instanceof HTMLTextAreaElement)) || (input && NOT_TYPED.includes(el.type))) {
      throw new Error('Choose a text input or textarea from the snapshot.');
    }
    if (input && !TEXT_FIELDS.includes(el.type)) {
      throw new Error('Password, file, and other protected input types are not supported.');
    }
    if (el.readOnly || el.disabled) throw new Error('This field cannot be edited.');
  };

  const webAddress = (href) => {
    try {
      const protocol = new URL(href, document.baseURI).protocol;
      return protocol === 'http:' || protocol === 'https:';
    } catch (error) {
      return false;
    }
  };

  const point = (ref, typing) => {
    const el = resolve(ref);
    if (typing) fieldRule(el);
    if (el instanceof HTMLInputElement && (el.type === 'file' || el.type === 'password')) {
      throw new Error('File and password controls are not supported.');
    }
    if (el instanceof HTMLAnchorElement && (el.hasAttribute('download') || !webAddress(el.href))) {
      throw new Error('This link is outside website navigation.');
    }
    el.scrollIntoView({ block: 'center', inline: 'nearest', behavior: 'instant' });
    const rect = el.getBoundingClientRect();
    const x = rect.left + rect.width / 2;
    const y = rect.top + rect.height / 2;
    const hit = document.elementFromPoint(x, y);
    if (!hit || (hit !== el && !el.contains(hit))) throw new Error('This element is covered. Inspect the page before clicking.');
    return { x, y };
  };

  const waitState = (ref, state, text) => {
    const el = refs.get(ref);
    if (!el || !el.isConnected) throw new Error('That reference is stale. Read a fresh browser_snapshot.');
    if (state === 'visible') return visible(el);
    if (state === 'enabled') return visible(el) && !el.disabled && el.getAttribute('aria-disabled') !== 'true';
    if (state === 'text') {
      const content = el.innerText || el.textContent || '';
      return visible(el) && content.includes(String(text));
    }
    throw new Error('Unsupported wait state.');
  };

  const inDisabledGroup = (option) => option.parentElement instanceof HTMLOptGroupElement && option.parentElement.disabled;

  const selectOption = (ref, value) => {
    const el = resolve(ref);
    if (!isSelect(el) || el.multiple) throw new Error('Choose an observed single-selection native select.');
    const observed = (observedOptions.get(ref) || []).find((entry) => entry.value === value);
    const option = observed && observed.option;
    if (!option || !option.isConnected || option.parentElement === null || !el.contains(option) ||
        option.value !== value || option.disabled || inDisabledGroup(option)) {
      throw new Error('Choose an enabled option from the latest snapshot; changed or unobserved options are unavailable.');
    }
    if (Array.from(el.options).filter((o) => o.value === value).length !== 1) {
      throw new Error('Several options have that value. Ask the owner to choose through the site.');
    }
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    if (!el.isConnected || el.value !== value) {
      throw new Error('Selection could not be verified. Inspect the page; do not automatically repeat the action.');
    }
    return { value: el.value, label: cut(option.label, 180), verified: true };
  };

  const textOf = (el, max) => (visible(el) ? el.innerText.trim().slice(0, max) : '');

  const extract = (ref) => {
    const root = ref === null || ref === undefined ? document.body : resolve(ref);
    if (!root) throw new Error('Page content is not ready.');
    const headings = Array.from(root.querySelectorAll('h1,h2,h3,h4,h5,h6')).slice(0, 30)
      .map((h) => ({ level: Number(h.tagName.slice(1)), text: textOf(h, 180) }));
    const links = Array.from(root.querySelectorAll('a[href]'))
      .filter((a) => visible(a) && webAddress(a.href) && !a.hasAttribute('download')).slice(0, 30)
      .map((a) => ({ text: textOf(a, 180), url: cut(a.href, 1024) }));
    const tables = Array.from(root.querySelectorAll('table')).slice(0, 3)
      .map((table) => Array.from(table.rows).slice(0, 12)
        .map((row) => Array.from(row.cells).slice(0, 8).map((cell) => textOf(cell, 120))));
    return {
      url: cut(document.URL, 4096),
      title: cut(document.title, 256),
      text: textOf(root, 6000),
      headings,
      links,
      tables,
      limits: { text: 6000, headings: 30, links: 30, tables: 3, rows: 12, columns: 8 },
    };
  };

  const isProtected = (el) => el instanceof HTMLInputElement && (el.type === 'password' || el.type === 'file');

  Object.defineProperty(window, '__quillmarshBrowser', {
    value: Object.freeze({
      invalidate() {
        refs = new Map();
        observedOptions = new Map();
      },
      status,
      move(x, y) {
        showOverlay();
        cursor.style.left = x + 'px';
        cursor.style.top = y + 'px';
        return true;
      },
      click() {
        showOverlay();
        const pulsing = cursor;
        pulsing.classList.add('click');
        setTimeout(() => pulsing.classList.remove('click'), 350);
        return true;
      },
      snapshot,
      waitState,
      selectOption,
      extract,
      point,
      checkFocus() {
        if (isProtected(document.activeElement)) throw new Error('Password and file fields cannot be controlled.');
        return true;
      },
      selectText(ref) {
        const el = resolve(ref);
        if (document.activeElement !== el) {
          throw new Error('The requested input did not receive focus. Inspect the page before typing.');
        }
        fieldRule(el);
        if (el instanceof HTMLInputElement && el.type === 'number') {
          el.value = '';
          el.dispatchEvent(new Event('input', { bubbles: true }));
        } else {
          el.select();
        }
        return true;
      },
    }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
