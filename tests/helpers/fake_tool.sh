#!/bin/sh
# Fake console tool (installed under the names ip, resolvectl, ...) for the routing tests.
# Appends "<name> <argument>..." (separated by single blanks) to $TAVRISOL_FAKE_LOG/tools.log.
# A route deletion made while the fake adapter program still runs is marked, since the
# routes must be removed only after the adapter has stopped.
#   ip -4 route show default   prints $TAVRISOL_FAKE_DEFAULT_ROUTES
#   <any> fake-probe           prints "fake" (tests check that the fake is found first)
log=${TAVRISOL_FAKE_LOG:?}
name=$(basename "$0")
if [ "${1-}" = fake-probe ]; then echo fake; exit 0; fi
line="$name"
for arg in "$@"; do line="$line $arg"; done
case "$name $*" in
    "ip -4 route del"*)
        if [ -f "$log/adapter.pid" ] && kill -0 "$(cat "$log/adapter.pid")" 2>/dev/null; then
            line="$line (adapter still running)"
        fi ;;
esac
printf '%s\n' "$line" >>"$log/tools.log"
if [ "$name" = ip ] && [ "$*" = "-4 route show default" ]; then
    printf '%s' "${TAVRISOL_FAKE_DEFAULT_ROUTES-}"
    exit 0
fi
exit "${TAVRISOL_FAKE_TOOL_EXIT:-0}"
