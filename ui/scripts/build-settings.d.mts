export declare const DEFAULT_API_BASE_URL: string;
export declare const DEFAULT_ROUTER_SERVERS: string[];
export declare const APP_VERSION: string;
export declare function projectVersion(cmakeLists: string): string;
export declare function buildSettings(env: Record<string, string | undefined>): {
  apiBaseUrl: string;
  routerServers: string[];
  appVersion: string;
};
