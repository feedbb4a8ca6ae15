import { isPageId } from './pages';
import type { AppState, PageId } from './store';
import { readServer, readServers, readSubscription, readUser } from './store/checks';

/**
 * What the page hands the shell before the shell gives the web view's memory back (the
 * window stayed hidden for a while), and gets back in a new web view when the window
 * shows again: the signed-in part of the store, so the user sees the same screen without
 * a splash or a new start-up check. The connection itself comes from the core
 * (`syncWithCore`), the preferences and the token from local storage. It lives only in
 * the shell's memory, never on disk.
 */
export interface ViewState {
  user: AppState['user'];
  servers: AppState['servers'];
  serversFailed: boolean;
  selectedServer: AppState['selectedServer'];
  subscription: AppState['subscription'];
  currentPage: PageId;
}

/** The global the shell sets, before any page script runs, in a re-created web view. */
export const RESTORE_GLOBAL = '__TAVRISOL_RESTORE__';
/** The function the shell calls to take the state before it releases the web view. */
export const CAPTURE_GLOBAL = '__tavrisolViewState';

export function captureViewState(s: AppState): ViewState {
  return {
    user: s.user,
    servers: s.servers,
    serversFailed: s.serversFailed,
    selectedServer: s.selectedServer,
    subscription: s.subscription,
    currentPage: s.currentPage,
  };
}

/** The state handed back, checked like a service answer; null when it is not one. */
export function readViewState(value: unknown): ViewState | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const user = readUser(v.user);
  if (!user) return null;
  return {
    user,
    servers: readServers(v.servers) ?? [],
    serversFailed: v.serversFailed === true,
    selectedServer: readServer(v.selectedServer),
    subscription: readSubscription(v.subscription),
    currentPage: isPageId(v.currentPage) ? v.currentPage : 'home',
  };
}

/**
 * Takes over the state the shell kept, when there is one and the token is still held
 * (a sign-out before the release left none to restore). True when it did.
 */
export function restoreViewState(
  setState: (partial: Partial<AppState>) => void,
  signedIn: boolean,
  win: Window = window,
): boolean {
  const kept = (win as unknown as Record<string, unknown>)[RESTORE_GLOBAL];
  delete (win as unknown as Record<string, unknown>)[RESTORE_GLOBAL];
  const state = signedIn ? readViewState(kept) : null;
  if (!state) return false;
  setState(state);
  return true;
}
