#!/bin/sh
# Fake proxy engine for the connect tests. Appends one line to $TAVRISOL_FAKE_LOG/engine.log:
#   <pid> XRAY_LOCATION_ASSET=<value> <argument>...   (arguments separated by tabs)
# then behaves as $TAVRISOL_FAKE_ENGINE says:
#   stay (default)  keep running (60 s at most)
#   exit:<code>     exit with that code at once
#   signal          end itself with SIGKILL
log=${TAVRISOL_FAKE_LOG:?}/engine.log
line="$$	XRAY_LOCATION_ASSET=${XRAY_LOCATION_ASSET-<unset>}"
for arg in "$@"; do line="$line	$arg"; done
printf '%s\n' "$line" >>"$log"
case "${TAVRISOL_FAKE_ENGINE:-stay}" in
    exit:*) exit "${TAVRISOL_FAKE_ENGINE#exit:}" ;;
    signal) kill -KILL $$ ;;
    *) exec sleep 60 ;;
esac
