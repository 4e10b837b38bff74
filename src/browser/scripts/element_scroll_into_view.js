// Called on an element before it is clicked. Answers a text when the element cannot be clicked;
// otherwise, unless the element is wholly visible, scrolls it to the centre of the viewport at
// once. Then answers false.
//
// What is visible is computed here from the element's box, clipped by every ancestor that clips
// its content and by the viewport, the way an intersection observer would report it. An observer
// is not used: it reports only when the page renders, which a page that is not the browser's
// front tab never does.
function () {
  if (!this.isConnected) {
    return 'Node is detached from document';
  }
  if (this.nodeType !== Node.ELEMENT_NODE) {
    return 'Node is not of type HTMLElement';
  }
  const box = this.getBoundingClientRect();
  let left = box.left;
  let top = box.top;
  let right = box.right;
  let bottom = box.bottom;
  const clip = (l, t, r, b) => {
    left = Math.max(left, l);
    top = Math.max(top, t);
    right = Math.min(right, r);
    bottom = Math.min(bottom, b);
  };
  // The root's clipping is the viewport's (below); the body's too when its overflow passes to
  // the viewport, which happens while the root's own overflow is visible.
  const root = document.documentElement;
  const rootStyle = getComputedStyle(root);
  const bodyClipsViewport = rootStyle.overflowX === 'visible' && rootStyle.overflowY === 'visible';
  for (let ancestor = this.parentElement; ancestor && ancestor !== root; ancestor = ancestor.parentElement) {
    if (ancestor === document.body && bodyClipsViewport) {
      continue;
    }
    const style = getComputedStyle(ancestor);
    if (style.overflowX !== 'visible' || style.overflowY !== 'visible') {
      const outer = ancestor.getBoundingClientRect();
      const l = outer.left + ancestor.clientLeft;
      const t = outer.top + ancestor.clientTop;
      clip(l, t, l + ancestor.clientWidth, t + ancestor.clientHeight);
    }
  }
  clip(0, 0, root.clientWidth || window.innerWidth, root.clientHeight || window.innerHeight);
  const area = box.width * box.height;
  const shown = Math.max(0, right - left) * Math.max(0, bottom - top);
  const whollyVisible = area > 0 ? shown >= area : left <= right && top <= bottom;
  if (!whollyVisible) {
    this.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  }
  return false;
}
