#!/bin/bash
# Starts the local account service and the local server engine together; Ctrl-C (or SIGTERM)
# stops both. Arguments go to the account service (e.g. --data users.json --test-hooks).
set -u
here=$(cd "$(dirname "$0")" && pwd)

node "$here/engine/server-engine.mjs" &
engine=$!
node "$here/account-service/server.mjs" "$@" &
service=$!

stop() {
    trap - INT TERM
    kill -TERM "$service" "$engine" 2>/dev/null
    wait "$service" "$engine" 2>/dev/null
}
trap 'stop; exit 0' INT TERM

# Whichever ends first ends the other.
wait -n "$engine" "$service"
status=$?
stop
exit "$status"
