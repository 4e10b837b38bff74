// The interactive elements of the document (links, buttons, form fields and anything with a role
// attribute), in document order, as {role, name, tag, selector}; selector is "#" + the id, or
// null when the element has none.
(() => {
  const roleOf = (el, tag) => {
    const role = el.getAttribute('role');
    if (role) return role;
    if (tag === 'a') return el.href ? 'link' : null;
    if (tag === 'button') return 'button';
    if (tag === 'input') {
      const type = (el.type || 'text').toLowerCase();
      if (type === 'checkbox') return 'checkbox';
      if (type === 'radio') return 'radio';
      if (type === 'submit' || type === 'button') return 'button';
      return 'textbox';
    }
    if (tag === 'select') return 'combobox';
    if (tag === 'textarea') return 'textbox';
    return null;
  };
  const nameOf = (el) =>
    el.getAttribute('aria-label') ||
    el.getAttribute('title') ||
    (el.innerText || '').trim().slice(0, 100) ||
    el.getAttribute('placeholder') ||
    el.getAttribute('name') ||
    '';

  const elements = [];
  for (const el of document.querySelectorAll('a, button, input, select, textarea, [role]')) {
    const tag = el.tagName.toLowerCase();
    const role = roleOf(el, tag);
    if (!role) continue;
    elements.push({ role: role, name: nameOf(el), tag: tag, selector: el.id ? '#' + el.id : null });
  }
  return elements;
})()
