# Sourced by scripts/test and scripts/bench: `use_services NAME...` starts the
# named servers that are not running yet and stops exactly those on exit
# (also on failure). A server that was already running (another caller's,
# found through the env file named by SERVICES_ENV) is left running.
# SERVICES_ENV is exported, so the suites read the same env file.

export SERVICES_ENV=${SERVICES_ENV:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.services.env}
SERVICES_SCRIPT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/services
SERVICES_STARTED_HERE=()

stop_services_started_here() {
  if [ ${#SERVICES_STARTED_HERE[@]} -gt 0 ]; then
    "$SERVICES_SCRIPT" stop "${SERVICES_STARTED_HERE[@]}" || true
  fi
}

use_services() {
  local name out
  trap stop_services_started_here EXIT
  for name in "$@"; do
    # Only a "started" line means this call started it: another caller may
    # start the same server between a status check and our start. An "up"
    # line (a server of the set that was down, brought back on its data) is
    # not ours either: whoever started it stops it. A server running but not
    # answering fails the start, untouched.
    out=$("$SERVICES_SCRIPT" start "$name") || { echo "$out"; return 1; }
    if [ -n "$out" ]; then
      echo "$out"
      if grep -q "^services: $name started" <<<"$out"; then
        SERVICES_STARTED_HERE+=("$name")
      fi
    fi
  done
}
