// Called on the element text is about to be typed into, once it has taken the focus: whether that
// element, or the element that holds the keyboard focus now (a shadow host hands it inwards, a
// focus listener may move it), followed through shadow roots and frames, is a password input. A
// focused frame whose document cannot be read counts as one: its typed text is not shown anywhere.
function () {
  const isPassword = (element) => !!element && element.nodeType === 1 && element.localName === 'input' &&
      String(element.type).toLowerCase() === 'password';
  if (isPassword(this)) {
    return true;
  }
  let focused = document.activeElement;
  for (let depth = 0; focused && depth < 64; depth++) {
    if (isPassword(focused)) {
      return true;
    }
    let inner = focused.shadowRoot ? focused.shadowRoot.activeElement : null;
    if (!inner && (focused.localName === 'iframe' || focused.localName === 'frame')) {
      let frameDocument = null;
      try {
        frameDocument = focused.contentDocument;
      } catch (e) {
        frameDocument = null;
      }
      if (!frameDocument) {
        return true;
      }
      inner = frameDocument.activeElement;
    }
    if (!inner || inner === focused) {
      break;
    }
    focused = inner;
  }
  return false;
}
