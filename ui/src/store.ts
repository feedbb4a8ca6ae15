import { create } from 'zustand';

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
  plan: {
    id: number | string;
    name: string;
    max_devices: number;
    daily_traffic_limit_gb: number | null;
  };
}

export interface TrafficStats {
  upload_speed: number;
  download_speed: number;
  upload_total: number;
  download_total: number;
  connected_since: string | null;
  latency_ms: number;
}

export type ConnStatus = 'disconnected' | 'connecting' | 'connected' | 'error';

export type PageId = 'home' | 'servers' | 'subscription' | 'settings';

export const EMPTY_STATS: Readonly<TrafficStats> = Object.freeze({
  upload_speed: 0,
  download_speed: 0,
  upload_total: 0,
  download_total: 0,
  connected_since: null,
  latency_ms: 0,
});

export interface AppState {
  user: User | null;
  servers: Server[];
  selectedServer: Server | null;
  subscription: Subscription | null;
  status: ConnStatus;
  stats: TrafficStats;
  currentPage: PageId;
  setUser: (user: User | null) => void;
  setServers: (servers: Server[]) => void;
  setSelectedServer: (server: Server | null) => void;
  setSubscription: (subscription: Subscription | null) => void;
  setStatus: (status: ConnStatus) => void;
  setStats: (stats: TrafficStats) => void;
  setCurrentPage: (page: PageId) => void;
}

/** The interface's one state store; created empty with each load of the page. */
export const useAppStore = create<AppState>()((set) => ({
  user: null,
  servers: [],
  selectedServer: null,
  subscription: null,
  status: 'disconnected',
  stats: EMPTY_STATS,
  currentPage: 'home',
  setUser: (user) => set({ user }),
  setServers: (servers) => set({ servers }),
  setSelectedServer: (selectedServer) => set({ selectedServer }),
  setSubscription: (subscription) => set({ subscription }),
  setStatus: (status) => set({ status }),
  setStats: (stats) => set({ stats }),
  setCurrentPage: (currentPage) => set({ currentPage }),
}));
