/**
 * Whether the window is on screen. The page counts as hidden when the document is
 * hidden (Page Visibility) or when the shell said it hid or minimised the window:
 * WebKitGTK can report a hidden window's page as visible, so the shell tells the page
 * itself with a `tavrisol-window` event whose detail is `{ shown: boolean }`.
 */
export const WINDOW_EVENT = 'tavrisol-window';

/** The root element's class while the window is hidden: it pauses every animation. */
export const HIDDEN_CLASS = 'window-hidden';

export function watchWindowShown(
  onChange: (shown: boolean) => void,
  win: Window = window,
): { shown: () => boolean; stop: () => void } {
  const doc = win.document;
  let shellShown = true;
  const shown = () => shellShown && doc.visibilityState !== 'hidden';
  let last = shown();

  const update = () => {
    const now = shown();
    doc.documentElement.classList.toggle(HIDDEN_CLASS, !now);
    if (now === last) return;
    last = now;
    onChange(now);
  };
  const onShell = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (!detail || typeof detail !== 'object') return;
    const value = (detail as { shown?: unknown }).shown;
    if (typeof value !== 'boolean') return;
    shellShown = value;
    update();
  };

  doc.addEventListener('visibilitychange', update);
  win.addEventListener(WINDOW_EVENT, onShell);
  update();
  return {
    shown,
    stop: () => {
      doc.removeEventListener('visibilitychange', update);
      win.removeEventListener(WINDOW_EVENT, onShell);
    },
  };
}
