// Settings fixed when the interface is built (see scripts/build-settings.mjs).

/** Base URL of the account service; every request path is appended to it. */
export const API_BASE_URL: string = __TAVRISOL_API_BASE_URL__;

/** IPv4 addresses of the two router servers offered on the settings page. */
export const ROUTER_SERVERS: string[] = __TAVRISOL_ROUTER_SERVERS__;

export const APP_VERSION: string = __TAVRISOL_APP_VERSION__;
