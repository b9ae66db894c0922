# Runs a device job so that it outlives the SSH session that asked for it.
# The job's own script (the text in the here-document below) runs as a worker in
# a session of its own, with hang-up and broken-pipe signals ignored and its
# output in a log file; this shell only follows the log and ends with the
# worker's exit status. A Cancel (which kills this shell's process group), a
# closed window or a pulled cable therefore end the following, never the job.
# The journal of a job lives in $VEYRA_JOB_DIR (memory-backed /run, so a power
# cut clears it together with the worker):
#   pid       the worker's process id
#   follower  the process id of the shell that follows it now
#   log       everything the job printed
#   outcome   one word the job records about what it did (done, undone, ...)
#   rc        the worker's exit status, written last (temporary name, renamed)
#   run       the id of the request that started the worker, so a request that
#             never got as far as starting one does not read an earlier run's
#             result as its own
# A second request while the worker still runs follows that worker instead of
# starting another one, and reports its end.
# shellcheck shell=bash

: "${VEYRA_JOB:?}"
VEYRA_JOB_DIR=/run/veyra-jobs/$VEYRA_JOB
mkdir -p "$VEYRA_JOB_DIR" 2>/dev/null || { VEYRA_JOB_DIR=/tmp/veyra-jobs/$VEYRA_JOB; mkdir -p "$VEYRA_JOB_DIR"; }
export VEYRA_JOB_DIR
J=$VEYRA_JOB_DIR

running() {
  local p
  [ -f "$J/rc" ] && return 1
  p=$(cat "$J/pid" 2>/dev/null) || return 1
  [ -n "$p" ] && kill -0 "$p" 2>/dev/null
}

echo $$ > "$J/follower"
if ! running; then
  rm -f "$J/rc" "$J/pid" "$J/outcome"
  echo "${VEYRA_JOB_RUN:-}" > "$J/run"
  : > "$J/log"
  cat > "$J/job.sh" <<'VEYRA_JOB_BODY'
@JOB_BODY@
VEYRA_JOB_BODY
  # Started from a subshell that ends at once, so the worker belongs to no one
  # here; setsid puts it outside the group that a Cancel kills.
  starter=bash
  command -v setsid >/dev/null 2>&1 && starter="setsid bash"
  # shellcheck disable=SC2016  # expanded by the worker's shell
  ( $starter -c 'trap "" HUP PIPE INT; echo $$ > "$1/pid"; bash "$1/job.sh"; rc=$?; echo "$rc" > "$1/rc.tmp"; sync; mv -f "$1/rc.tmp" "$1/rc"' \
      veyra-job "$J" </dev/null >>"$J/log" 2>&1 & )
  n=0
  while [ ! -s "$J/pid" ] && [ ! -f "$J/rc" ] && [ "$n" -lt 100 ]; do sleep 0.1 2>/dev/null || sleep 1; n=$((n + 1)); done
fi

off=0
while :; do
  fin=0
  [ -f "$J/rc" ] && fin=1
  size=$(wc -c < "$J/log")
  if [ "$size" -gt "$off" ]; then
    tail -c +"$((off + 1))" "$J/log" | head -c "$((size - off))"
    off=$size
  fi
  [ "$fin" = 1 ] && break
  if ! running && [ ! -f "$J/rc" ]; then
    echo "  ✗ job $VEYRA_JOB: worker vanished without a result" >&2
    exit 125
  fi
  sleep 0.3 2>/dev/null || sleep 1
done
exit "$(cat "$J/rc")"
