D="$HOME/.sterrow/monitor"
TS=${1:-0}
printf '###NET-OLD\n'
if [ -f "$D/net.tmp" ]; then
  while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done <"$D/net.tmp" 2>/dev/null
fi
printf '###NET\n'
NOW=
while IFS= read -r line; do
  NOW="$NOW$line
"
done </proc/net/dev 2>/dev/null
NOW=${NOW%
}
[ -n "$NOW" ] && printf '%s\n' "$NOW"
if printf '#ts %s\n%s\n' "$TS" "$NOW" >"$D/net.tmp.$$" 2>/dev/null; then
  mv -f "$D/net.tmp.$$" "$D/net.tmp" 2>/dev/null
else
  rm -f "$D/net.tmp.$$" 2>/dev/null
fi
exit 0
