import { create } from 'zustand';
import { accountClient, type AccountClient } from '../api';
import { detectCore, type Core } from '../bridge';
import { createAccountSlice } from './account';
import { createConnectionSlice } from './connection';
import { createNativeSettingsSlice } from './nativeSettings';
import { createServerListSlice } from './serverList';
import { readServers, readSubscription } from './checks';
import type { AppState } from './state';

export { EMPTY_STATS, type ConnStatus, type TrafficStats, type TunnelMode } from '../bridge';
export type { FullSystemServiceState } from '../bridge';
export type { AccountSlice, AppState, ConnectionSlice, ErrorCause, FailureReason, NativeSettingsSlice, PageId, ServerListSlice } from './state';

export interface StoreDeps {
  core: Core;
  /** The account service's client; the screens reach the service only through the store. */
  account: AccountClient;
}

/** A store with its own connection to `core`; tests make one per case. */
export function createAppStore({ core, account }: StoreDeps) {
  return create<AppState>()((set, get, api) => ({
    user: null,
    servers: [],
    serversFailed: false,
    selectedServer: null,
    subscription: null,
    currentPage: 'home',
    windowShown: true,
    setUser: (user) => {
      set({ user });
      // A signed-in account starts on the server it chose last time.
      if (user && !get().selectedServer) {
        const server = get().lastServer();
        if (server) set({ selectedServer: server });
      }
    },
    setServers: (answer) => {
      const servers = readServers(answer);
      set({ servers: servers ?? [], serversFailed: servers === null });
    },
    setSelectedServer: (selectedServer) => set({ selectedServer }),
    setSubscription: (answer) => set({ subscription: readSubscription(answer) }),
    setCurrentPage: (currentPage) => set({ currentPage }),
    arriveAt: (currentPage) => set({ currentPage, focusRequest: get().focusRequest + 1 }),
    setWindowShown: (windowShown) => set({ windowShown }),
    ...createConnectionSlice(core, account)(set, get, api),
    ...createAccountSlice(account)(set, get, api),
    ...createNativeSettingsSlice()(set, get, api),
    ...createServerListSlice(core, account)(set, get, api),
  }));
}

export type AppStore = ReturnType<typeof createAppStore>;

/** The interface's one state store; created empty with each load of the page. */
export const useAppStore: AppStore = createAppStore({ core: detectCore(), account: accountClient });
