# shellcheck shell=bash
# Sourced by demo.sh and run.sh: what stands in for a desktop session where there is none (over SSH,
# say): a virtual display that a VNC viewer sees through a server only this machine can reach, and
# a session bus whose messages go to a log instead of the terminal; and whether a RI Vidovo already
# runs, which a second start only hands on to.

headless_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What was started here; stop_helpers ends it.
helpers=()
stop_helpers() {
    local pid
    for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# Ends the helpers whenever the caller ends: on its own, by Ctrl+C, by SIGTERM, or by a hangup (the
# terminal closed, as when a login over SSH ends), after which bash would otherwise end at once and
# leave them running. A signal's trap runs once the command in the foreground has ended (the window
# ends on each of these, and run_window waits for it), so the helpers go after it.
stop_helpers_at_exit() {
    trap stop_helpers EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}

# Runs the window's command as a process group of its own until all of that group has ended, and
# sets window_status to the command's status. Ctrl+C, SIGTERM or a hangup that reaches this script is
# passed on to that group, and the script goes on waiting for it, so that the helpers go after the
# window: whether the signal came to the script's whole group (Ctrl+C in its terminal, a login shell
# passing a hangup on to its jobs) or to the script alone (a closed terminal is told only to the
# session's first program, which the script is under `ssh -t HOST bash scripts/demo.sh`). What of the
# group is left 10 s after the command ended is killed.
#   run_window COMMAND [ARGS...]
run_window() {
    local group passed='' _
    set -m
    "$@" &
    group=$!
    set +m
    trap 'passed=130; kill -INT -- -$group 2>/dev/null' INT
    trap 'passed=143; kill -TERM -- -$group 2>/dev/null' TERM
    trap 'passed=129; kill -HUP -- -$group 2>/dev/null' HUP
    # A wait that a trapped signal cuts short answers more than 128; the command's own end is the
    # wait after which it runs no more.
    while :; do
        window_status=0
        wait "$group" || window_status=$?
        kill -0 "$group" 2>/dev/null || break
    done
    for _ in $(seq 100); do
        kill -0 -- "-$group" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$group" 2>/dev/null || true
    stop_helpers_at_exit
    if [[ -n $passed ]]; then exit "$passed"; fi
}

# Starts Xvfb on a display number no other server on this machine uses (taken as the tests take
# theirs) and x11vnc on it, and says how to see it; exports DISPLAY and XAUTHORITY and sets vnc_port.
# Only clients holding the cookie written to LOGS/xauthority (readable by this user only) reach the
# display. A window in a network namespace of its own reaches the display through its socket file,
# which is why x11vnc runs beside the display, where a viewer can reach its port.
#   start_virtual_display LOGS WHO [--password]
# LOGS: the folder of the display's and the server's logs; WHO begins the lines of its failures.
# With --password the VNC server asks for a password made for this run, kept in LOGS/vnc-password
# (readable by this user only): the window is then one that other users of the machine must not
# reach through the server's port.
start_virtual_display() {
    local logs=$1 display= access=(-nopw)
    virtual_display_who=$2
    # The display's name comes once its server listens; nothing comes if it cannot start. The pipe
    # stays open for as long as the display is held. Ctrl+C does not reach the server (it would end
    # on it, and the window on it with a failure of its own): the display goes once the window has.
    exec {displays}< <(exec setsid python3 "$headless_root/tests/e2e/displays.py" 1440x900 "$logs/xauthority" \
        2>"$logs/xvfb.log")
    helpers+=($!)
    read -r display <&"$displays" || true
    [[ $display == :* ]] || {
        cat "$logs/xvfb.log" >&2
        echo "$virtual_display_who: the virtual display did not start" >&2
        exit 1
    }
    export DISPLAY=$display XAUTHORITY=$logs/xauthority
    # The socket file the server made, to tell later whether another server has put its own there.
    virtual_display_socket=$(stat -c %d:%i "/tmp/.X11-unix/X${display#:}")
    if [[ ${3:-} == --password ]]; then
        # x11vnc takes the first line of the file; a VNC password counts eight characters.
        (umask 077 && python3 -c 'import secrets, string; print("".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(8)))' >"$logs/vnc-password")
        access=(-passwdfile "$logs/vnc-password")
    fi
    # It listens on this machine only; -autoport takes the first free port from 5900.
    x11vnc -display "$display" -auth "$XAUTHORITY" -localhost -autoport 5900 -forever -shared "${access[@]}" -quiet \
        >"$logs/vnc.out" 2>"$logs/vnc.log" &
    helpers+=($!)
    vnc_port=
    for _ in $(seq 100); do
        vnc_port=$(sed -n 's/^PORT=//p' "$logs/vnc.out")
        [[ -n $vnc_port ]] && break
        sleep 0.1
    done
    [[ -n $vnc_port ]] || {
        cat "$logs/vnc.log" >&2
        echo "$virtual_display_who: the VNC server did not start" >&2
        exit 1
    }
    cat <<EOF
No display here: RI Vidovo runs on a virtual display ($DISPLAY). To see and use its window, point a
VNC viewer at localhost:$vnc_port on this machine, or from another computer first forward the port:
  ssh -L $vnc_port:localhost:$vnc_port ${USER:-root}@$(hostname)
and then point the viewer at localhost:$vnc_port there.
EOF
    if [[ ${3:-} == --password ]]; then
        echo "The VNC server asks for a password made for this run: it is in $logs/vnc-password, which only you can read."
    fi
}

# Says why a window that failed could not be on the virtual display, when that is why: the display's
# socket file is another server's now (one that does not see this machine's lock files, such as one
# in a container, took the number after it was chosen), or its server has ended. Only a window that
# reaches the display through that file alone, as one in a network namespace of its own does (the
# server's abstract socket stays outside), is kept from it so. Answers whether it said so.
#   display_lost COMMAND      (COMMAND starts it all again)
display_lost() {
    [[ -n ${virtual_display_socket:-} ]] || return 1
    local now
    now=$(stat -c %d:%i "/tmp/.X11-unix/X${DISPLAY#:}" 2>/dev/null) || now=
    [[ $now != "$virtual_display_socket" ]] || return 1
    if [[ -n $now ]]; then
        echo "$virtual_display_who: the virtual display $DISPLAY was taken by another X server a moment after it was chosen, so the window could not open there. Start again ($1): it chooses another display." >&2
    else
        echo "$virtual_display_who: the virtual display $DISPLAY ended, so the window could not open there. Start again ($1)." >&2
    fi
}

# Starts a session bus of its own and exports its address. It and the services it starts (the
# accessibility bus, a keyring) write to FOLDER/bus.log: what they say is no error of RI Vidovo.
# Neither Ctrl+C nor a hangup reaches them: a service ended so would leave what it started (the
# accessibility bus's launcher its bus); they end with the bus, after the window.
#   start_session_bus FOLDER WHO
start_session_bus() {
    local folder=$1 who=$2
    : >"$folder/bus.address"
    setsid dbus-daemon --session --nofork --nosyslog --print-address=3 3>"$folder/bus.address" >>"$folder/bus.log" 2>&1 </dev/null &
    helpers+=($!)
    for _ in $(seq 100); do
        [[ -s $folder/bus.address ]] && break
        sleep 0.1
    done
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$folder/bus.address")
    [[ -n $DBUS_SESSION_BUS_ADDRESS ]] || {
        cat "$folder/bus.log" >&2
        echo "$who: the session bus did not start" >&2
        exit 1
    }
}

# Whether a RI Vidovo already runs with the runtime folder RUNTIME: its first instance holds the
# lock of its single-instance slot there (or, without one, under /tmp) for as long as it runs, and a
# launch beside it is handed to it.
#   instance_runs RUNTIME
instance_runs() {
    local app_id lock
    app_id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["identifier"])' "$headless_root/config/app.json")
    if [[ $1 == /* ]]; then lock=$1/$app_id/instance.lock; else lock=/tmp/$app_id-$(id -u)/instance.lock; fi
    [[ -e $lock ]] && ! flock -n "$lock" true
}
