# One poll: every module adds its sections to a fresh frame, which replaces the last one whole.
D="$HOME/.sterrow/monitor"
TS=$(date +%s 2>/dev/null)
[ -n "$TS" ] || TS=0
OUT="$D/output.stats.$$"
{
  printf '###TS\n%s\n' "$TS"
  for m in cpu mem disk net load sys proc; do
    if [ -f "$D/sub/$m.sh" ]; then
      sh "$D/sub/$m.sh" "$TS" 2>/dev/null
    fi
  done
  printf '###END\n'
} >"$OUT" 2>/dev/null
mv -f "$OUT" "$D/output.stats" 2>/dev/null || rm -f "$OUT" 2>/dev/null
cat "$D/output.stats" 2>/dev/null
