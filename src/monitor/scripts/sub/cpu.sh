# The previous counters travel with the current ones, so a first poll can already show usage.
D="$HOME/.sterrow/monitor"
TS=${1:-0}
printf '###CPU-OLD\n'
if [ -f "$D/cpu.tmp" ]; then
  while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done <"$D/cpu.tmp" 2>/dev/null
fi
printf '###CPU\n'
# The cpu lines come first in /proc/stat: stop at the first other one instead of reading it all.
NOW=
while IFS= read -r line; do
  case $line in
    cpu*) NOW="$NOW$line
" ;;
    *) break ;;
  esac
done </proc/stat 2>/dev/null
NOW=${NOW%
}
[ -n "$NOW" ] && printf '%s\n' "$NOW"
if printf '#ts %s\n%s\n' "$TS" "$NOW" >"$D/cpu.tmp.$$" 2>/dev/null; then
  mv -f "$D/cpu.tmp.$$" "$D/cpu.tmp" 2>/dev/null
else
  rm -f "$D/cpu.tmp.$$" 2>/dev/null
fi
exit 0
