#!/usr/bin/env node
// Prints the engine configuration the local account service issues for one server, without
// the service: for tests of the native core that need a configuration text.
//
//   node dev/engine/client-config.mjs [SERVER_ID]     (default 1; `--list` lists the servers)
//
// Uses the same secrets as the service and the server engine (dev/.state, or
// TAVRISOL_DEV_STATE_DIR).

import { SERVERS, findServer, loadSecrets, clientConfig, PROXY_PORT } from '../account-service/servers.mjs';

const arg = process.argv[2] ?? '1';
if (process.argv.length > 3 || arg === '-h' || arg === '--help') {
  process.stderr.write('usage: node dev/engine/client-config.mjs [SERVER_ID | --list]\n');
  process.exit(2);
}
if (arg === '--list') {
  for (const s of SERVERS) {
    process.stdout.write(`${s.id}\t${s.address}:${PROXY_PORT}\t${s.protocol}\t${s.country.toUpperCase()}\t${s.name}\n`);
  }
  process.exit(0);
}
const server = findServer(arg);
if (!server) {
  process.stderr.write(`client-config: no server with id ${arg} (see --list)\n`);
  process.exit(1);
}
process.stdout.write(JSON.stringify(clientConfig(server, loadSecrets()), null, 2) + '\n');
