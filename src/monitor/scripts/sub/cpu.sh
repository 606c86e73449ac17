# The previous counters travel with the current ones, so a first poll can already show usage.
D="$HOME/.sterrow/monitor"
TS=${1:-0}
printf '###CPU-OLD\n'
[ -f "$D/cpu.tmp" ] && cat "$D/cpu.tmp" 2>/dev/null
printf '###CPU\n'
NOW=$(grep '^cpu' /proc/stat 2>/dev/null)
[ -n "$NOW" ] && printf '%s\n' "$NOW"
if printf '#ts %s\n%s\n' "$TS" "$NOW" >"$D/cpu.tmp.$$" 2>/dev/null; then
  mv -f "$D/cpu.tmp.$$" "$D/cpu.tmp" 2>/dev/null
else
  rm -f "$D/cpu.tmp.$$" 2>/dev/null
fi
exit 0
