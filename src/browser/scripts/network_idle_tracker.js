// Counts the page's fetch and XMLHttpRequest requests in flight in
// window.__daluNetworkIdleTracker (`inflight`, and `lastActivity`, the time of the last start or
// end), once per document. A request that fails to start (a send or fetch that throws at once)
// takes its count back, so the count cannot stay raised.
(() => {
  if (window.__daluNetworkIdleTracker) return true;
  const tracker = { inflight: 0, lastActivity: Date.now() };
  window.__daluNetworkIdleTracker = tracker;
  const started = () => {
    tracker.inflight++;
    tracker.lastActivity = Date.now();
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      tracker.inflight--;
      tracker.lastActivity = Date.now();
    };
  };

  const wrappedFetch = window.__daluOriginalFetch || window.fetch;
  window.__daluOriginalFetch = wrappedFetch;
  window.fetch = function (...args) {
    const end = started();
    let pending;
    try {
      pending = wrappedFetch.apply(this, args);
    } catch (error) {
      end();
      throw error;
    }
    return Promise.resolve(pending).then(
      (response) => {
        end();
        return response;
      },
      (error) => {
        end();
        throw error;
      },
    );
  };

  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (...args) {
    this.__daluTracked = true;
    return open.apply(this, args);
  };
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (...args) {
    if (!this.__daluTracked) return send.apply(this, args);
    const end = started();
    this.addEventListener('loadend', end, { once: true });
    try {
      return send.apply(this, args);
    } catch (error) {
      end();
      throw error;
    }
  };
  return true;
})()
