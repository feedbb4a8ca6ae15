/// <reference types="vite/client" />

declare const __TAVRISOL_API_BASE_URL__: string;
declare const __TAVRISOL_ROUTER_SERVERS__: string[];
declare const __TAVRISOL_APP_VERSION__: string;
