// Drags the source element onto the target element: dragstart on the source, dragover and drop on
// the target, dragend on the source, sharing one DataTransfer. Points are box centres in viewport
// coordinates; dragend carries the target's point.
(sourceSelector, targetSelector) => {
  const source = document.querySelector(sourceSelector);
  const target = document.querySelector(targetSelector);
  if (!source) {
    throw new Error('Source element not found: ' + sourceSelector);
  }
  if (!target) {
    throw new Error('Target element not found: ' + targetSelector);
  }
  const centre = (element) => {
    const box = element.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  };
  const from = centre(source);
  const to = centre(target);
  const dataTransfer = new DataTransfer();
  const drag = (element, type, point) => {
    element.dispatchEvent(new DragEvent(type, {
      bubbles: true,
      cancelable: true,
      dataTransfer,
      clientX: point.x,
      clientY: point.y,
    }));
  };
  drag(source, 'dragstart', from);
  drag(target, 'dragover', to);
  drag(target, 'drop', to);
  drag(source, 'dragend', to);
  return true;
}
