# File systems, then the I/O counters (previous and current), then device-mapper names so that
# /dev/mapper/x can be matched to its dm-N counters.
D="$HOME/.sterrow/monitor"
TS=${1:-0}
printf '###DISK\n'
# A df that lacks an option prints nothing; one that fails on a single mount still prints the rest.
OUT=$(df -kPT 2>/dev/null)
[ -n "$OUT" ] || OUT=$(df -kP 2>/dev/null)
[ -n "$OUT" ] || OUT=$(df -k 2>/dev/null)
[ -n "$OUT" ] && printf '%s\n' "$OUT"
printf '###IO-OLD\n'
if [ -f "$D/io.tmp" ]; then
  while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done <"$D/io.tmp" 2>/dev/null
fi
printf '###IO\n'
NOW=
while IFS= read -r line; do
  NOW="$NOW$line
"
done </proc/diskstats 2>/dev/null
NOW=${NOW%
}
[ -n "$NOW" ] && printf '%s\n' "$NOW"
printf '###DM\n'
for f in /sys/class/block/*/dm/name; do
  [ -f "$f" ] || continue
  dev=${f#/sys/class/block/}
  dev=${dev%%/*}
  name=
  read -r name <"$f" 2>/dev/null
  printf '%s %s\n' "$dev" "$name"
done
if printf '#ts %s\n%s\n' "$TS" "$NOW" >"$D/io.tmp.$$" 2>/dev/null; then
  mv -f "$D/io.tmp.$$" "$D/io.tmp" 2>/dev/null
else
  rm -f "$D/io.tmp.$$" 2>/dev/null
fi
exit 0
