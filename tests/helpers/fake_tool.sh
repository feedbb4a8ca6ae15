#!/bin/sh
# Fake console tool (installed as ip) for the tests that must show no route tool is run.
# Appends "<name> <argument>..." (separated by single blanks) to $TAVRISOL_FAKE_LOG/tools.log.
#   <any> fake-probe           prints "fake" (tests check that the fake is found first)
log=${TAVRISOL_FAKE_LOG:?}
name=$(basename "$0")
if [ "${1-}" = fake-probe ]; then echo fake; exit 0; fi
line="$name"
for arg in "$@"; do line="$line $arg"; done
printf '%s\n' "$line" >>"$log/tools.log"
exit 0
