// Whether the page has had no tracked request in flight for `idleMs` milliseconds; false on a
// document without the tracker.
(idleMs) => {
  const t = window.__daluNetworkIdleTracker;
  if (!t) return false;
  return t.inflight === 0 && (Date.now() - t.lastActivity) >= idleMs;
}
