// Called on an element before it is clicked. Answers a text when the element cannot be clicked;
// otherwise waits for the first intersection report and, unless the element is wholly visible,
// scrolls it to the centre of the viewport at once. Then answers false.
async function () {
  if (!this.isConnected) {
    return 'Node is detached from document';
  }
  if (this.nodeType !== Node.ELEMENT_NODE) {
    return 'Node is not of type HTMLElement';
  }
  const ratio = await new Promise((resolve) => {
    const observer = new IntersectionObserver((entries) => {
      resolve(entries[0].intersectionRatio);
      observer.disconnect();
    });
    observer.observe(this);
  });
  if (ratio !== 1) {
    this.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  }
  return false;
}
