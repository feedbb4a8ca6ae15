#!/bin/sh
# Fake adapter program for the connect tests. Appends one line to
# $TAVRISOL_FAKE_LOG/adapter.log:  <pid> <working folder> <argument>...  (tab-separated),
# writes its pid to $TAVRISOL_FAKE_LOG/adapter.pid and keeps running (60 s at most).
log=${TAVRISOL_FAKE_LOG:?}
line="$$	$(pwd)"
for arg in "$@"; do line="$line	$arg"; done
printf '%s\n' "$line" >>"$log/adapter.log"
printf '%s\n' "$$" >"$log/adapter.pid"
exec sleep 60
