// Vault administration: folders (create, rename, move, delete), who may do
// what with a folder or an entry, and an entry's earlier passwords.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(root);
  else root.QueltVaultAdmin = factory(root);
})(typeof self !== 'undefined' ? self : this, function (root) {
  'use strict';

  // ---- pure rules ---------------------------------------------------------------
  const RIGHTS = ['read', 'update', 'create', 'delete'];

  // One permission row as the appliance takes it.
  function aclBody(resourceType, resourceId, entry) {
    const body = { resourceType, resourceId: String(resourceId), principalType: entry.principalType === 'group' ? 'group' : 'user', principal: String(entry.principal || '').trim() };
    for (const r of RIGHTS) body[r] = entry[r] === true;
    return body;
  }

  // Who can still be added: the directory's users or groups not listed yet.
  function candidates(snapshot, entries, type) {
    const listed = new Set((entries || []).filter((e) => e.principalType === type).map((e) => String(e.principal).toLowerCase()));
    const all = (type === 'group' ? snapshot && snapshot.allGroupIds : snapshot && snapshot.allUserIds) || [];
    const me = String((snapshot && snapshot.username) || '').trim().toLowerCase();
    return [...new Set(all.map(String))].filter((p) => !listed.has(p.toLowerCase()) && !(type === 'user' && p.trim().toLowerCase() === me)).sort((a, b) => a.localeCompare(b));
  }

  const rules = { RIGHTS, aclBody, candidates };
  if (typeof document === 'undefined') return rules;

  const V = () => root.QueltVaultUI.shared;
  const G = () => V().G();
  const t = (k, v) => G().t(k, v);

  // ---- folders -------------------------------------------------------------------
  function openFolder(folder, parentId) {
    const g = G();
    const ops = (V().snapshot() && V().snapshot().folderOps) || {};
    const isNew = !folder;
    const line = g.messageLine();
    const name = g.el('input', { type: 'text', value: folder ? folder.name || '' : '', maxlength: '200', autocomplete: 'off' });
    const canRename = isNew || (ops.rename !== false && (V().may(folder, 'update') || V().isMine(folder)));
    const canMove = !isNew && ops.move !== false && (V().may(folder, 'update') || V().isMine(folder));
    const parent = V().folderSelect(parentId || '', folder ? folder.id : null, (c) => !c.id || V().canCreateIn(c.id));
    if (!isNew && !canMove) parent.disabled = true;
    if (!canRename) name.disabled = true;
    const actions = g.formActions({ onDelete: !isNew && ops.delete !== false && (V().may(folder, 'delete') || V().isMine(folder)) ? () => V().removeConfirmed('deleteFolder', folder, line) : null, onReload: () => {} });
    const form = g.el(
      'form',
      { class: 'gw-form vault-folder-form', novalidate: true },
      g.field('vault.folderName', name),
      g.field('vault.parent', parent),
      folder ? g.el('p', { class: 'muted', text: t('vault.owner', { owner: folder.owner || '—' }) }) : null,
      folder ? g.el('div', { class: 'vault-admin-row' }, g.el('button', { type: 'button', class: 'btn small vault-permissions', 'data-key': 'vault.permissions', text: t('vault.permissions'), onclick: () => openPermissions('folder', folder, () => openFolder(folder, folder.parentId || '')) })) : null,
      line.element,
      actions.row,
    );
    form.actions = actions;
    form.msg = line;
    if (!canRename && !canMove) actions.save.hidden = true;
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const n = name.value.trim();
      if (!n) return line.show(t('vault.err.folderName'));
      const ok = await g.write(form, async () => {
        try {
          if (isNew) await V().op('createFolder', { folderName: n, parentId: parent.value });
          else {
            if (n !== folder.name) await V().op('renameFolder', { id: folder.id, folderName: n });
            if (parent.value !== (folder.parentId || '')) await V().op('moveFolder', { id: folder.id, parentId: parent.value });
          }
        } catch (err) {
          throw new Error(V().errorText(err));
        }
      });
      if (!ok) return;
      V().popOne();
      await V().reload();
      root.QueltVaultUI.message(t('vault.saved'));
    });
    V().showPane(g.paneHead('', { title: isNew ? t('vault.newFolderTitle') : folder.name || t('vault.folderTitle'), onBack: () => V().popOne() }), form);
    name.focus();
  }


  // ---- permissions ------------------------------------------------------------------
  // Only the owner changes who may do what; others see the list.
  function openPermissions(type, item, onBack) {
    const g = G();
    const line = g.messageLine();
    const owner = V().isMine(item);
    const list = g.el('div', { class: 'vault-acl', role: 'list', 'aria-label': t('vault.permissions') });
    let entries = [];
    let busy = false;

    const run = async (name, body) => {
      if (busy) return false;
      busy = true;
      line.clear();
      try {
        const a = await V().op(name, body, 'acl');
        entries = Array.isArray(a.entries) ? a.entries : [];
        draw();
        return true;
      } catch (e) {
        line.show(V().errorText(e));
        return false;
      } finally {
        busy = false;
      }
    };

    function draw() {
      list.replaceChildren(
        ...(entries.length
          ? entries.map((e) => {
              const who = (e.principalType === 'group' ? t('vault.permGroup') : t('vault.permUser')) + ': ' + e.principal;
              const boxes = RIGHTS.map((r) => {
                const box = g.el('input', { type: 'checkbox', checked: e[r] === true, disabled: !owner, 'data-right': r });
                box.addEventListener('change', async () => {
                  const next = Object.assign({}, e, { [r]: box.checked });
                  if (!(await run('aclSet', aclBody(type, item.id, next)))) box.checked = !box.checked;
                  else line.show(t('vault.permSaved'), 'info');
                });
                return g.el('label', { class: 'vault-right' }, box, ' ' + t('vault.perm' + r[0].toUpperCase() + r.slice(1)));
              });
              const rm = owner ? g.el('button', { type: 'button', class: 'btn small danger', 'data-key': 'vault.permRemove', text: t('vault.permRemove'), 'aria-label': t('vault.permRemove') + ' ' + who, onclick: () => run('aclRemove', { resourceType: type, resourceId: String(item.id), principalType: e.principalType, principal: e.principal }) }) : null;
              return g.el('div', { class: 'vault-acl-row', role: 'listitem', 'data-principal': e.principal }, g.el('span', { class: 'vault-acl-who', text: who }), g.el('div', { class: 'vault-rights', role: 'group', 'aria-label': who }, boxes), rm);
            })
          : [g.el('p', { class: 'muted', role: 'listitem', 'data-key': 'vault.permNone', text: t('vault.permNone') })]),
      );
      if (owner) fillWho();
    }

    let kind = null;
    let who = null;
    let addRights = null;
    let addForm = null;
    function fillWho() {
      const names = candidates(V().snapshot(), entries, kind.value);
      who.replaceChildren(...names.map((p) => g.el('option', { value: p, text: p })));
      addForm.hidden = false;
    }
    if (owner) {
      kind = g.el('select', { class: 'gw-select', onchange: () => fillWho() }, g.el('option', { value: 'user', 'data-key': 'vault.permUser', text: t('vault.permUser') }), g.el('option', { value: 'group', 'data-key': 'vault.permGroup', text: t('vault.permGroup') }));
      who = g.el('select', { class: 'gw-select vault-acl-who-select' });
      addRights = RIGHTS.map((r) => g.el('input', { type: 'checkbox', checked: r === 'read', 'data-right': r }));
      addForm = g.el(
        'form',
        { class: 'vault-acl-add', novalidate: true, hidden: true },
        g.field('vault.permKind', kind),
        g.field('vault.permWho', who),
        g.el('div', { class: 'vault-rights', role: 'group', 'aria-label': t('vault.permissions') }, addRights.map((b) => g.el('label', { class: 'vault-right' }, b, ' ' + t('vault.perm' + b.dataset.right[0].toUpperCase() + b.dataset.right.slice(1))))),
        g.el('div', { class: 'gw-form-actions' }, g.el('button', { type: 'submit', class: 'btn primary', 'data-key': 'vault.permAdd', text: t('vault.permAdd') })),
      );
      addForm.addEventListener('submit', async (e) => {
        e.preventDefault();
        if (!who.value) return line.show(t('vault.err.principal'));
        const entry = { principalType: kind.value, principal: who.value };
        for (const b of addRights) entry[b.dataset.right] = b.checked;
        if (await run('aclSet', aclBody(type, item.id, entry))) line.show(t('vault.permSaved'), 'info');
      });
    }
    const head = g.paneHead('', { title: t('vault.permissionsOf', { name: item.name || '' }), onBack: onBack || (() => V().popOne()) });
    V().showPane(head, owner ? null : g.el('p', { class: 'muted', text: t('vault.permOwnerOnly', { owner: item.owner || '—' }) }), list, addForm, line.element);
    run('aclList', { resourceType: type, resourceId: String(item.id) });
  }

  // ---- history --------------------------------------------------------------------
  // Earlier passwords stay sealed until one is shown or copied.
  async function openHistory(record, onBack) {
    const g = G();
    const line = g.messageLine();
    const list = g.el('div', { class: 'vault-history-list', role: 'list', 'aria-label': t('vault.history') });
    V().showPane(g.paneHead('', { title: t('vault.historyOf', { name: record.name || '' }), onBack: onBack || (() => V().popOne()) }), line.element, list);
    let entries;
    try {
      const a = await V().op('history', { id: record.id }, 'history');
      entries = Array.isArray(a.entries) ? a.entries : [];
    } catch (e) {
      return line.show(V().errorText(e));
    }
    if (!list.isConnected) return;
    if (!entries.length) return list.replaceChildren(g.el('p', { class: 'muted', role: 'listitem', 'data-key': 'vault.historyEmpty', text: t('vault.historyEmpty') }));
    list.replaceChildren(
      ...entries.map((e) => {
        const when = e.at && !isNaN(new Date(e.at)) ? g.formatDate(new Date(e.at), { dateStyle: 'medium', timeStyle: 'short' }) : String(e.at || '');
        const value = g.el('span', { class: 'vault-revealed', 'aria-live': 'polite', text: '••••••••' });
        const show = g.el('button', { type: 'button', class: 'btn small vault-reveal', text: t('vault.show'), 'aria-pressed': 'false' });
        show.addEventListener('click', async () => {
          if (show.getAttribute('aria-pressed') === 'true') {
            value.textContent = '••••••••';
            show.textContent = t('vault.show');
            return show.setAttribute('aria-pressed', 'false');
          }
          try {
            value.textContent = await V().open(e.value);
            show.textContent = t('vault.hide');
            show.setAttribute('aria-pressed', 'true');
          } catch (err) {
            line.show(V().errorText(err));
          }
        });
        const copy = g.el('button', { type: 'button', class: 'btn small', 'data-key': 'vault.copy', text: t('vault.copy'), onclick: async () => {
            try {
              await V().copy(await V().open(e.value));
              line.show(t('vault.copied'), 'info');
            } catch (err) {
              line.show(V().errorText(err));
            }
          } });
        return g.el('div', { class: 'vault-history-row', role: 'listitem' }, g.el('span', { class: 'vault-history-when', text: t('vault.changedBy', { when, who: e.by || '—' }) }), g.el('div', { class: 'vault-inline' }, value, show, copy));
      }),
    );
  }

  return Object.assign({}, rules, { openFolder, openPermissions, openHistory });
});
