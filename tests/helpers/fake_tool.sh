#!/bin/sh
# Fake console tool (installed as ip) for the routing tests.
# Appends "<name> <argument>..." (separated by single blanks) to $TAVRISOL_FAKE_LOG/tools.log.
# A route deletion made while the fake adapter program still runs is marked, since the
# routes must be removed only after the adapter has stopped.
#   ip -4 route show default   prints $TAVRISOL_FAKE_DEFAULT_ROUTES
#   ip -4 route show           prints those and the routes added (kept in routes.table)
#   ip -4 route add|del        adds (when it succeeds and has a gateway) or removes one
#   ip -o link show dev Tavrisol  succeeds while the fake adapter program runs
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
adapter_runs() { [ -f "$log/adapter.pid" ] && kill -0 "$(cat "$log/adapter.pid")" 2>/dev/null; }
exit_code=${TAVRISOL_FAKE_TOOL_EXIT:-0}
table=$log/routes.table
if [ "$name" = ip ]; then
    case "$*" in
        "-4 route show default")
            printf '%s' "${TAVRISOL_FAKE_DEFAULT_ROUTES-}"
            exit 0 ;;
        "-4 route show")
            [ "$exit_code" = 0 ] || exit "$exit_code"
            printf '%s' "${TAVRISOL_FAKE_DEFAULT_ROUTES-}"
            [ -f "$table" ] && cat "$table"
            exit 0 ;;
        "-o link show dev Tavrisol")
            [ "$exit_code" = 0 ] || exit "$exit_code"
            if adapter_runs; then echo "7: Tavrisol: <POINTOPOINT,UP> mtu 1500"; exit 0; fi
            echo 'Device "Tavrisol" does not exist.' >&2
            exit 1 ;;
        "-4 route add "*)
            if [ "$exit_code" = 0 ] && [ "${5-}" = via ] && [ -n "${6-}" ]; then
                printf '%s via %s\n' "${4%/32}" "$6" >>"$table"
            fi ;;
        "-4 route del "*)
            if [ -f "$table" ]; then
                while IFS= read -r route; do
                    [ "${route%% *}" = "${4%/32}" ] || printf '%s\n' "$route"
                done <"$table" >"$table.new"
                mv "$table.new" "$table"
            fi ;;
    esac
fi
exit "$exit_code"
