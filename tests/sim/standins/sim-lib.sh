# Shared by the tablet's service-manager stand-ins (systemd, unit-runner, systemctl).
# shellcheck shell=bash
# shellcheck disable=SC2034  # the U_* values are read by the scripts that source this
SD=/run/systemd-sim
JOURNAL=/var/log/journal/sim.journal
BOOTS=/var/log/journal/boots

# jlog UNIT IDENT PID MESSAGE: one journal record of the current boot.
jlog() {
  local now=${EPOCHREALTIME/./} start boot
  read -r boot < "$SD/boot_id" || return 0
  read -r start < "$SD/boot_start" || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$boot" "$((now - start))" "$now" "$1" "$2" "$3" "$4" >> "$JOURNAL"
}

unit_name() { case "$1" in *.*) echo "$1" ;; *) echo "$1.service" ;; esac; }

# Prints the unit's file, "masked", or nothing when there is none.
unit_path() {
  local d
  for d in /etc/systemd/system /lib/systemd/system; do
    if [ -L "$d/$1" ] && [ "$(readlink "$d/$1")" = /dev/null ]; then echo masked; return; fi
    if [ -e "$d/$1" ]; then echo "$d/$1"; return; fi
  done
}

# The unit file followed by its drop-ins, ordered by file name (/etc wins a name).
unit_files() {
  local main=$1 u=$2 f b seen=" "
  echo "$main"
  for f in $( { ls /etc/systemd/system/"$u".d/*.conf /lib/systemd/system/"$u".d/*.conf 2>/dev/null || true; } \
              | awk -F/ '{print $NF "\t" $0}' | sort -s -k1,1 | cut -f2); do
    b=${f##*/}
    case "$seen" in *" $b "*) continue ;; esac
    seen="$seen$b "
    echo "$f"
  done
}

# Splits an Environment= value into assignments (double quotes group, as systemd does).
env_words() {
  local s=$1 w="" q=0 c i had=0
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    if [ "$c" = '"' ]; then q=$((1 - q)); had=1; continue; fi
    if [ "$q" = 0 ] && [[ $c == [[:space:]] ]]; then
      if [ "$had" = 1 ]; then printf '%s\n' "$w"; fi
      w=""; had=0; continue
    fi
    w+=$c; had=1
  done
  if [ "$had" = 1 ]; then printf '%s\n' "$w"; fi
}

# Parses a unit into U_* variables.
unit_parse() {
  local u=$1 path=$2 f line key val sect
  U_TYPE=simple; U_RESTART=no; U_RESTART_SEC=0.1; U_BURST=5; U_INTERVAL=10; U_REMAIN=no; U_WD=/
  U_START=(); U_PRE=(); U_ENV=(); U_WANTED=()
  while read -r f; do
    sect=""
    while IFS= read -r line || [ -n "$line" ]; do
      line=${line#"${line%%[![:space:]]*}"}
      case "$line" in ''|'#'*|';'*) continue ;; '['*']') sect=$line; continue ;; *=*) ;; *) continue ;; esac
      key=${line%%=*}; key=${key%"${key##*[![:space:]]}"}; val=${line#*=}; val=${val#"${val%%[![:space:]]*}"}
      case "$sect/$key" in
        '[Service]/ExecStart') if [ -z "$val" ]; then U_START=(); else U_START+=("$val"); fi ;;
        '[Service]/ExecStartPre') if [ -z "$val" ]; then U_PRE=(); else U_PRE+=("$val"); fi ;;
        '[Service]/Environment') if [ -z "$val" ]; then U_ENV=(); else mapfile -t -O "${#U_ENV[@]}" U_ENV < <(env_words "$val"); fi ;;
        '[Service]/EnvironmentFile') val=${val#-}; if [ -r "$val" ]; then mapfile -t -O "${#U_ENV[@]}" U_ENV < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$val" | sed 's/="\(.*\)"$/=\1/'); fi ;;
        '[Service]/Type') U_TYPE=$val ;;
        '[Service]/Restart') U_RESTART=$val ;;
        '[Service]/RestartSec') U_RESTART_SEC=${val%s} ;;
        '[Service]/RemainAfterExit') U_REMAIN=$val ;;
        '[Service]/WorkingDirectory') U_WD=${val#-} ;;
        '[Service]/StartLimitBurst'|'[Unit]/StartLimitBurst') U_BURST=$val ;;
        '[Service]/StartLimitIntervalSec'|'[Unit]/StartLimitIntervalSec') U_INTERVAL=${val%s} ;;
        '[Install]/WantedBy') read -r -a _w <<< "$val"; U_WANTED+=("${_w[@]}") ;;
      esac
    done < "$f"
  done < <(unit_files "$path" "$u")
}

# How many daemon-reloads this boot has seen.
reload_count() { cat "$SD/reloads" 2>/dev/null || echo 0; }

unit_state() { cat "$SD/units/$1/state" 2>/dev/null || echo inactive; }
set_state() { mkdir -p "$SD/units/$1"; echo "$2" > "$SD/units/$1/state"; }
