// Work a page must start before the window is hidden or goes away (a reload,
// a closed window): a save still waiting for the typing to pause. The
// browser may end the page right after these events, so what `flush` starts
// has to be under way when it returns (a request sent with `keepalive`).
export function onPageLeave(flush: () => void): () => void {
  const hidden = () => {
    if (document.visibilityState === 'hidden') flush();
  };
  document.addEventListener('visibilitychange', hidden);
  window.addEventListener('pagehide', flush);
  return () => {
    document.removeEventListener('visibilitychange', hidden);
    window.removeEventListener('pagehide', flush);
  };
}
