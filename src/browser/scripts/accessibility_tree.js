// Every element from the body down that has a role, in document order (pre-order, depth first),
// as a flat list of {nodeId, role, name, tag, ignored}. Roles come from the role attribute or the
// tag; shadow roots and frames are not entered.
(() => {
  const inputRole = (el) => {
    const type = (el.type || 'text').toLowerCase();
    if (type === 'checkbox') return 'checkbox';
    if (type === 'radio') return 'radio';
    if (type === 'submit' || type === 'button') return 'button';
    if (type === 'range') return 'slider';
    return 'textbox';
  };
  const tagRoles = {
    button: 'button',
    select: 'combobox',
    textarea: 'textbox',
    img: 'img',
    h1: 'heading',
    h2: 'heading',
    h3: 'heading',
    h4: 'heading',
    h5: 'heading',
    h6: 'heading',
    ul: 'list',
    ol: 'list',
    li: 'listitem',
    table: 'table',
    tr: 'row',
    td: 'cell',
    th: 'columnheader',
    nav: 'navigation',
    main: 'main',
    article: 'article',
    section: 'region',
    form: 'form',
  };
  const roleOf = (el, tag) => {
    const role = el.getAttribute('role');
    if (role) return role;
    if (tag === 'a') return el.href ? 'link' : null;
    if (tag === 'input') return inputRole(el);
    return Object.prototype.hasOwnProperty.call(tagRoles, tag) ? tagRoles[tag] : null;
  };
  const nameOf = (el) =>
    el.getAttribute('aria-label') ||
    el.getAttribute('alt') ||
    el.getAttribute('title') ||
    (el.tagName === 'INPUT' ? el.placeholder : '') ||
    (el.innerText || '').trim().slice(0, 100) ||
    null;

  const nodes = [];
  const stack = [document.body];
  while (stack.length > 0) {
    const el = stack.pop();
    const tag = el.tagName.toLowerCase();
    const role = roleOf(el, tag);
    if (role) {
      nodes.push({ nodeId: nodes.length, role: role, name: nameOf(el), tag: tag, ignored: false });
    }
    for (let i = el.children.length - 1; i >= 0; i--) stack.push(el.children[i]);
  }
  return nodes;
})()
