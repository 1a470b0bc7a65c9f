// The page's only way to ask the user something: one themed dialog for
// confirmations, text prompts and choices. Publishes window.QueltAsk.
(function () {
  'use strict';
  let el = null;
  let t = (k) => k;
  let current = null; // {kind, opts, resolve, returnFocus}

  function bind() {
    if (el) return true;
    const overlay = document.getElementById('ask-overlay');
    if (!overlay) return false;
    el = {
      overlay,
      dialog: overlay.querySelector('.ask-dialog'),
      title: document.getElementById('ask-title'),
      message: document.getElementById('ask-message'),
      warning: document.getElementById('ask-warning'),
      hint: document.getElementById('ask-hint'),
      input: document.getElementById('ask-input'),
      allRow: document.getElementById('ask-all-row'),
      all: document.getElementById('ask-all'),
      allLabel: document.getElementById('ask-all-label'),
      alt: document.getElementById('ask-alt'),
      cancel: document.getElementById('ask-cancel'),
      ok: document.getElementById('ask-ok'),
    };
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) dismiss();
    });
    el.ok.addEventListener('click', () => answer('ok'));
    el.cancel.addEventListener('click', () => answer('cancel'));
    el.alt.addEventListener('click', () => answer('alt'));
    el.input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        answer('ok');
      }
    });
    el.dialog.addEventListener('keydown', (e) => {
      if (e.key !== 'Tab') return;
      const items = Array.from(el.dialog.querySelectorAll('input, button')).filter((n) => !n.disabled && n.offsetParent !== null);
      if (!items.length) return;
      const first = items[0];
      const last = items[items.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    });
    return true;
  }

  function dismissedAnswer(kind, opts) {
    if (kind === 'confirm') return false;
    if (kind === 'prompt') return null;
    if (kind === 'choose') return { choice: opts.cancelValue !== undefined ? opts.cancelValue : null, all: false };
    return undefined;
  }

  function show(text, node) {
    node.textContent = text || '';
    node.hidden = !text;
  }

  function ask(kind, message, opts) {
    opts = opts || {};
    if (current || !bind()) return Promise.resolve(dismissedAnswer(kind, opts));
    return new Promise((resolve) => {
      current = { kind, opts, resolve, returnFocus: document.activeElement };
      const defaultTitle = kind === 'confirm' ? t('ask.confirmTitle') : kind === 'prompt' ? t('ask.promptTitle') : t('ask.title');
      el.title.textContent = opts.title || defaultTitle;
      el.message.textContent = message || '';
      show(kind === 'choose' ? opts.warning : '', el.warning);
      show(kind === 'choose' ? opts.hint : '', el.hint);
      el.input.hidden = kind !== 'prompt';
      el.input.value = kind === 'prompt' && opts.value != null ? String(opts.value) : '';
      el.input.placeholder = kind === 'prompt' && opts.placeholder ? opts.placeholder : '';
      const withAll = kind === 'choose' && !!opts.allLabel;
      el.allRow.hidden = !withAll;
      el.all.checked = false;
      el.allLabel.textContent = withAll ? opts.allLabel : '';
      const withAlt = kind === 'choose' && !!opts.altLabel;
      el.alt.hidden = !withAlt;
      el.alt.textContent = withAlt ? opts.altLabel : '';
      el.cancel.hidden = kind === 'alert';
      el.cancel.textContent = (kind === 'choose' && opts.cancelLabel) || t('action.cancel');
      el.ok.textContent = opts.confirmLabel || t('action.ok');
      el.ok.classList.toggle('danger', !!opts.danger);
      el.overlay.hidden = false;
      document.documentElement.classList.add('asking');
      if (kind === 'prompt') {
        el.input.focus();
        el.input.select();
      } else if (kind === 'choose') {
        el.cancel.focus();
      } else {
        el.ok.focus();
      }
    });
  }

  function close(value) {
    const q = current;
    if (!q) return;
    current = null;
    el.overlay.hidden = true;
    document.documentElement.classList.remove('asking');
    const back = q.returnFocus;
    if (back && typeof back.focus === 'function' && document.contains(back)) back.focus();
    q.resolve(value);
  }

  function answer(button) {
    const q = current;
    if (!q) return;
    const o = q.opts;
    if (q.kind === 'confirm') return close(button === 'ok');
    if (q.kind === 'prompt') return close(button === 'ok' ? el.input.value : null);
    if (q.kind === 'alert') return close(undefined);
    const all = !el.allRow.hidden && el.all.checked;
    if (button === 'ok') return close({ choice: o.confirmValue !== undefined ? o.confirmValue : 'ok', all });
    if (button === 'alt') return close({ choice: o.altValue !== undefined ? o.altValue : 'alt', all });
    return close({ choice: o.cancelValue !== undefined ? o.cancelValue : null, all });
  }

  function dismiss() {
    if (!current) return false;
    close(dismissedAnswer(current.kind, current.opts));
    return true;
  }

  window.QueltAsk = {
    init(translate) {
      if (typeof translate === 'function') t = translate;
      bind();
    },
    confirm(message, opts) {
      return ask('confirm', message, opts);
    },
    prompt(message, opts) {
      return ask('prompt', message, opts);
    },
    choose(message, opts) {
      return ask('choose', message, opts);
    },
    alert(message, opts) {
      return ask('alert', message, opts);
    },
    isOpen() {
      return !!current;
    },
    dismiss,
  };
})();
