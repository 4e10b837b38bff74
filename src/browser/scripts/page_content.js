// The document as markup: its doctype (when it has one) followed by the root element's outer HTML.
(() => {
  let text = '';
  if (document.doctype) {
    text += new XMLSerializer().serializeToString(document.doctype);
  }
  if (document.documentElement) {
    text += document.documentElement.outerHTML;
  }
  return text;
})()
