# The process list: a full ps, else a reduced one ("ps aux"), else straight from /proc.
# With "all" as the second argument every process goes, up to one more than the client keeps, so
# that it can tell the list was cut.
printf '###PROC\n'
LIMIT=60
PROCLIMIT=120
if [ "${2:-}" = all ]; then
  LIMIT=5001
  PROCLIMIT=5001
fi
# The first lines, counted here rather than by a head process.
first() {
  n=0
  while [ "$n" -lt "$LIMIT" ] && IFS= read -r line; do
    printf '%s\n' "$line"
    n=$((n + 1))
  done
}
# Busiest first, so those sent are the busiest of all and not the oldest by pid.
# A ps that sorts itself saves the sort program.
OUT=$(ps -eo pid=,user=,pcpu=,pmem=,rss=,stat=,comm= --sort=-pcpu 2>/dev/null | first)
[ -n "$OUT" ] || OUT=$(ps -eo pid=,user=,pcpu=,pmem=,rss=,stat=,comm= 2>/dev/null | sort -k3,3 -rn 2>/dev/null | first)
[ -n "$OUT" ] || OUT=$(ps aux 2>/dev/null | sort -k3,3 -rn 2>/dev/null | first)
if [ -n "$OUT" ]; then
  printf '%s\n' "$OUT"
  exit 0
fi
[ -d /proc ] || exit 0

HZ=$(getconf CLK_TCK 2>/dev/null)
case $HZ in '' | *[!0-9]* | 0) HZ=100 ;; esac
PAGE=$(getconf PAGESIZE 2>/dev/null)
case $PAGE in '' | *[!0-9]* | 0) PAGE=4096 ;; esac
UP=1
read -r up _ </proc/uptime 2>/dev/null && UP=${up%%.*}
case $UP in '' | *[!0-9]*) UP=1 ;; esac
TOTAL=
while read -r key value _; do
  if [ "$key" = "MemTotal:" ]; then
    TOTAL=$value
    break
  fi
done </proc/meminfo 2>/dev/null
case $TOTAL in *[!0-9]*) TOTAL= ;; esac

n=0
for dir in /proc/[0-9]*; do
  [ "$n" -lt "$PROCLIMIT" ] || break
  pid=${dir#/proc/}
  case $pid in *[!0-9]*) continue ;; esac
  stat=
  read -r stat <"$dir/stat" 2>/dev/null || continue
  # The command may itself hold ") ", so cut at the last one.
  rest=${stat##*) }
  set -f
  set -- $rest
  set +f
  [ $# -ge 13 ] || continue
  state=$1
  utime=${12}
  stime=${13}
  uid=
  while read -r key real _; do
    if [ "$key" = "Uid:" ]; then
      uid=$real
      break
    fi
  done <"$dir/status" 2>/dev/null
  pages=
  read -r _ pages _ <"$dir/statm" 2>/dev/null
  case $utime$stime$pages in '' | *[!0-9]*) continue ;; esac
  [ -n "$utime" ] && [ -n "$stime" ] && [ -n "$pages" ] || continue
  comm=
  read -r comm <"$dir/comm" 2>/dev/null
  [ -n "$comm" ] || comm='?'
  rss=$((pages * PAGE / 1024))
  if [ "$UP" -gt 0 ]; then
    t=$(((utime + stime) * 1000 / HZ / UP))
    cpu="$((t / 10)).$((t % 10))"
  else
    cpu=0
  fi
  if [ -n "$TOTAL" ] && [ "$TOTAL" -gt 0 ]; then
    m=$((rss * 1000 / TOTAL))
    mem="$((m / 10)).$((m % 10))"
  else
    mem=0
  fi
  printf '%s %s %s %s %s %s %s\n' "$pid" "$uid" "$cpu" "$mem" "$rss" "$state" "$comm"
  n=$((n + 1))
done
exit 0
