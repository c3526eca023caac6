// Telling a user who looks elsewhere that a long job ended: the page's title until the page is
// seen again, and the system's notification where the browser already allows it.

/** Jobs at least this long are announced when they end while the page is hidden. */
export const LONG_JOB_MS = 10_000;

export function noticeWhenHidden(title: string, body: string, doc: Document = document): void {
  if (!doc.hidden) return;
  try {
    if (typeof Notification !== 'undefined' && Notification.permission === 'granted') new Notification(body);
  } catch {
    // a web view without notifications: the title still tells
  }
  const before = doc.title;
  doc.title = title;
  const back = () => {
    if (doc.hidden) return;
    doc.title = before;
    doc.removeEventListener('visibilitychange', back);
  };
  doc.addEventListener('visibilitychange', back);
}
