// The shape of the interface's one store: what it holds and what screens may ask of
// it. Each part is made in its own module (connection.ts, ...) and put together in
// index.ts; the parts take their types from here, so none imports another.
import type { ConnStatus, Core, FullSystemServiceState, KillSwitchState, LogPage, TrafficStats, TunnelMode } from '../bridge';
import type { SpeedWindow } from '../speedWindow';
import type { PaymentMethod, Plan, Server, Subscription, User } from '../model';
import type { Latency, SortKey } from '../serverList';

/** The pages of the main layout; each has its row (label, icon, screen) in `PAGES`, pages.ts. */
export type PageId = 'home' | 'servers' | 'subscription' | 'settings';

/** Why the state is "error": a connect that failed, or a tunnel that ended by itself. */
export type ErrorCause = 'connect' | 'dropped';

/**
 * Why the last connect failed or the tunnel ended, shown until the user's next move:
 * "subscription" (the server needs one; the screen links to the subscription page),
 * "service" (the account service cannot be reached), "engine-missing", "engine" (the
 * core's own text), "other" (the service's refusal as it said it).
 */
export interface FailureReason {
  kind: 'subscription' | 'service' | 'engine-missing' | 'engine' | 'other';
  text: string;
  /** The core's text behind a sentence of our own. */
  detail?: string;
}

export interface ConnectionSlice {
  /** The core behind the commands: the shell's bridge or the simulation. */
  readonly core: Core;
  status: ConnStatus;
  stats: TrafficStats;
  /** The last minute of rates for the home screen's graph; empty while not connected. */
  speed: SpeedWindow;
  errorCause: ErrorCause | null;
  /**
   * The running tunnel was made with the "Системный прокси" switch off: the system proxy
   * setting is not touched, and the home screen shows where the local proxy listens.
   */
  proxyLeftAlone: boolean;
  /** Null until the last move fails; cleared by the next connect, disconnect or server choice. */
  reason: FailureReason | null;
  /** The kill switch drops all traffic now (the core says so): only reconnect or disconnect help. */
  blocked: boolean;
  /** How the running tunnel carries traffic, as the core's `vpn_get_state` says; null: not known. */
  mode: TunnelMode | null;
  /** With proxy mode: why the core did not reach full-system mode (its text), or null. */
  modeNote: string | null;
  /** The tunnel uses a configuration kept from earlier: the service could not be reached. */
  savedConfigInUse: boolean;
  /** A server change while connected is being carried out (disconnect, then connect). */
  switching: boolean;
  setStatus: (status: ConnStatus) => void;
  setStats: (stats: TrafficStats) => void;
  /** One click on the connect button. */
  toggleConnection: () => Promise<void>;
  connect: () => Promise<void>;
  /** "Отмена" during a connect: stops what the core may have started; the attempt ends quietly. */
  cancelConnect: () => Promise<void>;
  disconnect: () => Promise<void>;
  /** One statistics tick: the core's status, then its statistics. */
  poll: () => Promise<void>;
  /** Polls every second until the returned function is called; `now` polls once at once too. */
  startPolling: (now?: boolean) => () => void;
  /** Takes over the core's state when the page loads (a reloaded page shows the truth). */
  syncWithCore: () => Promise<void>;
  /**
   * The user picks a server: it is selected and remembered for the signed-in account;
   * while connected to another server, the tunnel is made again to the new one.
   */
  chooseServer: (server: Server) => void;
  /** The signed-in account's remembered server, or null. */
  lastServer: () => Server | null;
  /**
   * Start-up with a signed-in account: with "Автоподключение" on and a remembered server,
   * connects to it. Runs once per start of the program (page reloads do not repeat it).
   */
  autoConnectOnStart: () => Promise<void>;
}

export interface AppState extends ConnectionSlice, AccountSlice, NativeSettingsSlice, ServerListSlice {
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
  /** Shows a page the user has just been taken to (signed in, picked a server): the focus goes to its heading. */
  arriveAt: (page: PageId) => void;
  setWindowShown: (shown: boolean) => void;
}

/**
 * What the screens ask of the account service. A failure passes up with the text the
 * screen shows (its `message`), unless said otherwise.
 */
export interface AccountSlice {
  /** An access token is kept from an earlier sign-in. */
  hasToken: () => boolean;
  /** Signs in, then opens the account (its record and the server list) on the home screen. */
  signIn: (email: string, password: string) => Promise<void>;
  /** Registers, then opens the new account as `signIn` does. */
  register: (email: string, username: string, password: string) => Promise<void>;
  /**
   * Start-up with a kept token: opens the account, then connects when "Автоподключение"
   * says so. Only a rejected token (401) is removed (the sign-in screen shows); any other
   * failure keeps the session, opens the saved account when there is one and sets `serviceDown`.
   */
  resumeSession: () => Promise<void>;
  /**
   * Signs out: a running (or blocking) tunnel is stopped first, and the sign-in screen says
   * so; then the token and the kept account data go and the sign-in screen shows.
   */
  signOut: () => Promise<void>;
  /** Shown on the sign-in screen after a sign-out that had to stop the VPN. */
  signOutNote: string | null;
  /**
   * The account service could not be reached at start-up: the session is kept (with the
   * saved account and server list when there are some) and the screens offer a retry.
   */
  serviceDown: boolean;
  /** Bumped when the user has just arrived on a page (signed in, picked a server): focus goes to its heading. */
  focusRequest: number;
  /** Asks for the server list again; a failure shows as a failed list, never passes up. */
  reloadServers: () => Promise<void>;
  /**
   * The plans on offer, checked, with the current subscription put in the store. Both
   * answers are applied together or not at all.
   */
  loadPlans: () => Promise<Plan[]>;
  /** Asks for the current subscription again. */
  refreshSubscription: () => Promise<void>;
  /** Redeems a promo code; the service's message. */
  redeemPromo: (code: string) => Promise<string>;
  /**
   * Pays for a plan: its payment page opens in the user's browser; a plan without payment
   * (the trial) is active at once, and the subscription is asked for again.
   */
  payForPlan: (planId: Plan['id'], method: PaymentMethod) => Promise<void>;
  /** The WireGuard configuration of one router server, as text. */
  routerConfig: (address: string) => Promise<string>;
}

/** The settings the native side holds; the stored switches of the settings screen follow them. */
export interface NativeSettingsSlice {
  /** Whether the program is registered to start at login. */
  readAutostart: () => Promise<boolean>;
  /** Registers (true) or removes (false) the start at login. */
  writeAutostart: (enabled: boolean) => Promise<void>;
  /** The kill switch as the native side holds it. */
  readKillSwitch: () => Promise<KillSwitchState>;
  /**
   * Stores the switch (it goes with each connect) and sends it at once, also while
   * connected; a refusal puts the stored value back and passes up.
   */
  writeKillSwitch: (enabled: boolean) => Promise<KillSwitchState>;
  /** Whether full-system mode goes through a helper service here, and whether it answers; null: a core without the command. */
  readFullSystemService: () => Promise<FullSystemServiceState | null>;
  /** Installs the helper service (one administrator prompt); its state afterwards. Fails with the core's text. */
  installFullSystemService: () => Promise<FullSystemServiceState>;
  /** The core's log lines after `since` (all it keeps without it), checked; fails on an answer of another shape. */
  readLog: (since?: number) => Promise<LogPage>;
}

/** The server list's latencies, the account's starred servers and the list's order. */
export interface ServerListSlice {
  /** By server id (as text); a server not measured (or locked) has none. */
  latencies: Record<string, Latency>;
  /** The signed-in account's starred servers, by id as text, kept in local storage per account. */
  favourites: string[];
  /**
   * The account (e-mail) whose subscription was last asked for by the list: for it, the
   * premium servers' locks can be trusted.
   */
  subscriptionKnownFor: string | null;
  serverSort: SortKey;
  /**
   * The list opens: the account's favourites, the subscription asked for again, and each
   * server's latency measured unless a result younger than a minute stands.
   */
  openServerList: () => Promise<void>;
  /**
   * Measures each server's latency (at most four at a time); `fresh` measures again even
   * where a kept result stands. Resolves when every row has its value.
   */
  measureLatencies: (fresh?: boolean) => Promise<void>;
  toggleFavourite: (serverId: Server['id']) => void;
  setServerSort: (key: SortKey) => void;
}
