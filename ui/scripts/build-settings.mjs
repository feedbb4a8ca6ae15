// Build-time settings of the interface, read from the environment.
//   TAVRISOL_API_BASE_URL   account service base URL (path ends in /api/v1)
//   TAVRISOL_ROUTER_SERVERS comma-separated IPv4 addresses of the two router servers
// The version is the project's, written once in the top-level CMakeLists.txt.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const DEFAULT_API_BASE_URL = 'http://127.0.0.1:8787/api/v1';
export const DEFAULT_ROUTER_SERVERS = ['127.0.0.2', '127.0.0.3'];

/** The VERSION of the `project(...)` call in a CMakeLists.txt text. */
export function projectVersion(cmakeLists) {
  const call = /^\s*project\s*\(([^)]*)\)/im.exec(cmakeLists);
  const version = call && /\bVERSION\s+(\d+(?:\.\d+){0,3})(?=\s|$)/.exec(call[1]);
  if (!version) throw new Error('CMakeLists.txt: no VERSION in project()');
  return version[1];
}

// A path, not a URL object: under jsdom the global URL is not Node's.
const PROJECT_FILE = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'CMakeLists.txt');
export const APP_VERSION = projectVersion(readFileSync(PROJECT_FILE, 'utf8'));

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

export function buildSettings(env) {
  let apiBaseUrl = (env.TAVRISOL_API_BASE_URL ?? '').trim() || DEFAULT_API_BASE_URL;
  let parsed;
  try {
    parsed = new URL(apiBaseUrl);
  } catch {
    throw new Error(`TAVRISOL_API_BASE_URL is not a URL: ${apiBaseUrl}`);
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') {
    throw new Error(`TAVRISOL_API_BASE_URL must be http or https: ${apiBaseUrl}`);
  }
  // Paths are appended to the base as they are: drop trailing slashes once here.
  apiBaseUrl = apiBaseUrl.replace(/\/+$/, '');

  let routerServers = DEFAULT_ROUTER_SERVERS;
  const rawRouters = (env.TAVRISOL_ROUTER_SERVERS ?? '').trim();
  if (rawRouters) {
    routerServers = rawRouters.split(',').map((s) => s.trim()).filter(Boolean);
    const bad = routerServers.filter((s) => !IPV4.test(s));
    if (routerServers.length !== 2 || bad.length) {
      throw new Error(
        `TAVRISOL_ROUTER_SERVERS must be two comma-separated IPv4 addresses, got: ${rawRouters}`,
      );
    }
  }
  return { apiBaseUrl, routerServers, appVersion: APP_VERSION };
}
