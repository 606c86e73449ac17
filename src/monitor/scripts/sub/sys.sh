# The system's identity changes rarely: the last answer is reused for ten minutes, which saves two
# programs on most polls.
D="$HOME/.sterrow/monitor"
TS=${1:-0}
case $TS in '' | *[!0-9]*) TS=0 ;; esac
if [ "$TS" -gt 0 ] && [ -f "$D/sys.tmp" ]; then
  first=1
  fresh=
  SAVED=
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -n "$first" ]; then
      first=
      then=${line#\#ts }
      case $then in '' | *[!0-9]*) break ;; esac
      [ "$TS" -ge "$then" ] && [ $((TS - then)) -lt 600 ] || break
      fresh=1
      continue
    fi
    SAVED="$SAVED$line
"
  done <"$D/sys.tmp" 2>/dev/null
  if [ -n "$fresh" ] && [ -n "$SAVED" ]; then
    printf '%s' "$SAVED"
    exit 0
  fi
fi
OUT='###SYS
'
if [ -r /etc/os-release ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      NAME=* | VERSION=*) OUT="$OUT$line
" ;;
    esac
  done </etc/os-release
fi
# uname prints node, release and machine in that order whatever the order of the options.
set -f
set -- $(uname -nrm 2>/dev/null)
OUT="${OUT}KERNEL $2
ARCH $3
HOST $1
TZ $(date '+%Z %z' 2>/dev/null)
"
printf '%s' "$OUT"
if [ "$TS" -gt 0 ] && printf '#ts %s\n%s' "$TS" "$OUT" >"$D/sys.tmp.$$" 2>/dev/null; then
  mv -f "$D/sys.tmp.$$" "$D/sys.tmp" 2>/dev/null
else
  rm -f "$D/sys.tmp.$$" 2>/dev/null
fi
exit 0
