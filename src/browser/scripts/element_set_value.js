// Sets the value of the first element the selector matches the way an edit by the user would:
// through the value setter of the element's own kind (input, textarea, select, ...), which
// frameworks that watch the element's own property still notice, then "input" and "change".
// Nothing happens when no element matches.
(selector, value) => {
  const element = document.querySelector(selector);
  if (element) {
    let descriptor;
    for (let kind = Object.getPrototypeOf(element); kind && !descriptor; kind = Object.getPrototypeOf(kind)) {
      descriptor = Object.getOwnPropertyDescriptor(kind, 'value');
    }
    if (descriptor && descriptor.set) {
      descriptor.set.call(element, value);
    } else {
      element.value = value;
    }
    element.dispatchEvent(new Event('input', { bubbles: true }));
    element.dispatchEvent(new Event('change', { bubbles: true }));
  }
  return true;
}
