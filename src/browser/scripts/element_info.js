// A description of the first element the selector matches, or null: its tag name in lower case,
// text content, inner HTML and its attributes as [name, value] pairs in the element's own order.
(selector) => {
  const element = document.querySelector(selector);
  if (!element) {
    return null;
  }
  const attributes = [];
  for (const attribute of element.attributes) {
    attributes.push([attribute.name, attribute.value]);
  }
  return {
    tagName: element.tagName.toLowerCase(),
    textContent: element.textContent,
    innerHTML: element.innerHTML,
    attributes,
  };
}
