// The shape of the interface's one store: what it holds and what screens may ask of
// it. Each part is made in its own module (connection.ts, ...) and put together in
// index.ts; the parts take their types from here, so none imports another.
import type { ConnStatus, Core, TrafficStats } from '../bridge';
import type { Server, Subscription, User } from '../model';

export type PageId = 'home' | 'servers' | 'subscription' | 'settings';

/** Why the state is "error": a connect that failed, or a tunnel that ended by itself. */
export type ErrorCause = 'connect' | 'dropped';

export interface ConnectionSlice {
  /** The core behind the commands: the shell's bridge or the simulation. */
  readonly core: Core;
  status: ConnStatus;
  stats: TrafficStats;
  errorCause: ErrorCause | null;
  /**
   * The running tunnel was made with the "Системный прокси" switch off: the system proxy
   * setting is not touched, and the home screen shows where the local proxy listens.
   */
  proxyLeftAlone: boolean;
  setStatus: (status: ConnStatus) => void;
  setStats: (stats: TrafficStats) => void;
  /** One click on the connect button. */
  toggleConnection: () => Promise<void>;
  connect: () => Promise<void>;
  disconnect: () => Promise<void>;
  /** One statistics tick: the core's status, then its statistics. */
  poll: () => Promise<void>;
  /** Polls every second until the returned function is called; `now` polls once at once too. */
  startPolling: (now?: boolean) => () => void;
  /** Takes over the core's state when the page loads (a reloaded page shows the truth). */
  syncWithCore: () => Promise<void>;
  /** The user picks a server: it is selected and remembered for the signed-in account. */
  chooseServer: (server: Server) => void;
  /** The signed-in account's remembered server, or null. */
  lastServer: () => Server | null;
  /**
   * Start-up with a signed-in account: with "Автоподключение" on and a remembered server,
   * connects to it. Runs once per start of the program (page reloads do not repeat it).
   */
  autoConnectOnStart: () => Promise<void>;
}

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
