// Records every call of console.log, warn, error, info and debug in window.__daluConsoleMessages,
// once per document. The wrapper never throws into the page: an argument without a JSON form
// (a cyclic object, a BigInt inside an object) is written with String, and the page's own
// console method is always called.
(() => {
  if (window.__daluConsoleMessages) return true;
  window.__daluConsoleMessages = [];
  const toText = (arg) => {
    if (typeof arg === 'object') {
      try {
        const json = JSON.stringify(arg);
        if (typeof json === 'string') return json;
      } catch (e) {
        // no JSON form: fall through to String
      }
    }
    try {
      return String(arg);
    } catch (e) {
      return Object.prototype.toString.call(arg);
    }
  };
  for (const level of ['log', 'warn', 'error', 'info', 'debug']) {
    const original = console[level];
    console[level] = function (...args) {
      try {
        window.__daluConsoleMessages.push({
          level: level,
          text: args.map(toText).join(' '),
          timestamp: Date.now(),
        });
      } catch (e) {
        // the page replaced the array with something else: nothing is recorded
      }
      if (typeof original === 'function') original.apply(console, args);
    };
  }
  return true;
})()
