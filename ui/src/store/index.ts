import { create } from 'zustand';
import { accountClient } from '../api';
import { detectCore, type Core } from '../bridge';
import { createConnectionSlice, type ConfigSource } from './connection';
import { readServers, readSubscription } from './checks';
import type { AppState } from './state';

export { EMPTY_STATS, type ConnStatus, type TrafficStats } from '../bridge';
export type { AppState, ConnectionSlice, ErrorCause, PageId } from './state';

export interface StoreDeps {
  core: Core;
  config: ConfigSource;
}

/** A store with its own connection to `core`; tests make one per case. */
export function createAppStore({ core, config }: StoreDeps) {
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
    setWindowShown: (windowShown) => set({ windowShown }),
    ...createConnectionSlice(core, config)(set, get, api),
  }));
}

export type AppStore = ReturnType<typeof createAppStore>;

/** The interface's one state store; created empty with each load of the page. */
export const useAppStore: AppStore = createAppStore({ core: detectCore(), config: accountClient });
