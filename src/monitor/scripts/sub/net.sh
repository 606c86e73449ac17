D="$HOME/.sterrow/monitor"
TS=${1:-0}
printf '###NET-OLD\n'
[ -f "$D/net.tmp" ] && cat "$D/net.tmp" 2>/dev/null
printf '###NET\n'
NOW=$(cat /proc/net/dev 2>/dev/null)
[ -n "$NOW" ] && printf '%s\n' "$NOW"
if printf '#ts %s\n%s\n' "$TS" "$NOW" >"$D/net.tmp.$$" 2>/dev/null; then
  mv -f "$D/net.tmp.$$" "$D/net.tmp" 2>/dev/null
else
  rm -f "$D/net.tmp.$$" 2>/dev/null
fi
exit 0
