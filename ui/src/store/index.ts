import { create } from 'zustand';
import { accountClient } from '../api';
import { detectCore, type Core } from '../bridge';
import { createConnectionSlice, type ConfigSource, type ConnectionSlice } from './connection';
import { readServer, readServers, readSubscription } from './checks';

export { EMPTY_STATS, type ConnStatus, type TrafficStats } from '../bridge';
export type { ConnectionSlice, ErrorCause } from './connection';

export interface User {
  username: string;
  email: string;
  sub_token: string;
}

export interface Server {
  id: number | string;
  name: string;
  country: string;
  city: string;
  flag_emoji: string;
  protocol: string;
  is_premium: boolean;
  current_users: number;
  max_users: number;
  load_percent: number;
}

export interface Plan {
  id: number | string;
  name: string;
  price_rub: number;
  max_devices: number;
  duration_days: number;
  daily_traffic_limit_gb: number | null;
}

export interface Subscription {
  expires_at: string;
  is_active?: boolean;
  plan: {
    id: number | string;
    name: string;
    max_devices: number;
    daily_traffic_limit_gb: number | null;
  };
}

export type PageId = 'home' | 'servers' | 'subscription' | 'settings';

export interface AppState extends ConnectionSlice {
  user: User | null;
  servers: Server[];
  /** The last server list answer was not a list (or the request failed). */
  serversFailed: boolean;
  selectedServer: Server | null;
  subscription: Subscription | null;
  currentPage: PageId;
  /** The window is on screen (see windowVisibility.ts); nothing is polled while it is not. */
  windowShown: boolean;
  setUser: (user: User | null) => void;
  /** Takes the service's answer as it came: a list of server records, or anything else (failed). */
  setServers: (servers: unknown) => void;
  setSelectedServer: (server: Server | null) => void;
  /** Takes the service's answer as it came; a record of the wrong shape counts as none. */
  setSubscription: (subscription: unknown) => void;
  setCurrentPage: (page: PageId) => void;
  setWindowShown: (shown: boolean) => void;
}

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
    ...createConnectionSlice(core, config, readServer)(set, get, api),
  }));
}

export type AppStore = ReturnType<typeof createAppStore>;

/** The interface's one state store; created empty with each load of the page. */
export const useAppStore: AppStore = createAppStore({ core: detectCore(), config: accountClient });
