#!/usr/bin/env bash
# Runs a command at the lowest priority, for work that should use only idle cores.
# Started with setsid it is a session of its own, and the kernel schedules each
# session's group as a whole (autogroups): a plain nice only ranks processes inside
# that group, so the group itself is niced too, or it takes half of every core from
# the tests it runs beside.
if [ -w /proc/self/autogroup ]; then echo 19 >/proc/self/autogroup 2>/dev/null || true; fi
exec nice -n 19 "$@"
