#!/bin/sh
# Runs a command with an X display and a D-Bus session bus of its own, so
# that window tests neither see nor disturb each other or the user's desktop;
# the settings GTK keeps (a file dialog's folder, say) stay in each process's
# memory instead of the user's settings database, which every run shares.
# xvfb-run -a can lose a race for a display number against another run; it
# is tried again then.
attempt=0
while [ "$attempt" -lt 5 ]; do
  attempt=$((attempt + 1))
  err=$(mktemp)
  NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory xvfb-run -a -e "$err" -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$@"
  rc=$?
  if [ "$rc" -ne 0 ] && grep -q "already active" "$err"; then
    rm -f "$err"
    sleep 1
    continue
  fi
  rm -f "$err"
  exit "$rc"
done
exit 1
