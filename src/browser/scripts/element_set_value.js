// Sets the value of the first element the selector matches the way an edit by the user would:
// through the value setter of the element's own kind (input, textarea, select, ...), found on its
// prototype chain and not on the element itself, so frameworks that watch the element's own
// property still notice; then "input" and "change". An element whose kind has no value setter
// takes the value only into a value property of its own (a custom element's field); any other
// (a div, a span) is refused, since an assignment would only add a property nothing reads.
// Nothing happens when no element matches.
(selector, value) => {
  const element = document.querySelector(selector);
  if (element) {
    let descriptor;
    for (let kind = Object.getPrototypeOf(element); kind && !descriptor; kind = Object.getPrototypeOf(kind)) {
      descriptor = Object.getOwnPropertyDescriptor(kind, 'value');
    }
    const own = Object.getOwnPropertyDescriptor(element, 'value');
    if (descriptor && descriptor.set) {
      descriptor.set.call(element, value);
    } else if (own && (own.set || own.writable)) {
      element.value = value;
    } else {
      throw new TypeError('a <' + element.localName + '> element has no value to set');
    }
    element.dispatchEvent(new Event('input', { bubbles: true }));
    element.dispatchEvent(new Event('change', { bubbles: true }));
  }
  return true;
}
