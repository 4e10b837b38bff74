// Hovers over the first element the selector matches: mouseenter, mouseover and mousemove at the
// centre of its box, in viewport coordinates. Nothing is scrolled.
(selector) => {
  const element = document.querySelector(selector);
  if (!element) {
    throw new Error('Element not found: ' + selector);
  }
  const box = element.getBoundingClientRect();
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  for (const type of ['mouseenter', 'mouseover', 'mousemove']) {
    element.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y }));
  }
  return true;
}
