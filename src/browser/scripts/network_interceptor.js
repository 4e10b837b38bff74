// Records the page's network requests in window.__daluNetworkRequests, once per document:
// resource timing entries delivered after the installation, and every call of window.fetch with
// its method and status (or the error it failed with). Recording never changes what the page's
// own fetch call gives.
(() => {
  if (window.__daluNetworkRequests) return true;
  window.__daluNetworkRequests = [];
  const record = (entry) => {
    try {
      window.__daluNetworkRequests.push(entry);
    } catch (e) {
      // the page replaced the array with something else: nothing is recorded
    }
  };

  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.entryType !== 'resource') continue;
      record({
        url: entry.name,
        type: entry.initiatorType,
        duration: entry.duration,
        size: entry.transferSize || 0,
        startTime: entry.startTime,
        responseEnd: entry.responseEnd,
      });
    }
  });
  observer.observe({ entryTypes: ['resource'] });

  const originalFetch = window.fetch;
  window.fetch = async function (...args) {
    const input = args[0];
    const url = typeof input === 'string' ? input : input != null ? input.url : undefined;
    const method = (args[1] && args[1].method) || 'GET';
    const startTime = performance.now();
    try {
      const response = await originalFetch.apply(this, args);
      record({
        url: url,
        method: method,
        status: response.status,
        type: 'fetch',
        duration: performance.now() - startTime,
        startTime: startTime,
      });
      return response;
    } catch (error) {
      record({
        url: url,
        method: method,
        error: error && error.message,
        type: 'fetch',
        duration: performance.now() - startTime,
        startTime: startTime,
      });
      throw error;
    }
  };
  return true;
})()
