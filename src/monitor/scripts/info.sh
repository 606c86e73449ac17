# One poll: every module adds its sections to a fresh frame, which replaces the last one whole.
# "all" as the argument asks for every process instead of the busiest.
D="$HOME/.sterrow/monitor"
SCOPE=
[ "${1:-}" = all ] && SCOPE=all
TS=$(date +%s 2>/dev/null)
[ -n "$TS" ] || TS=0
OUT="$D/output.stats.$$"
{
  printf '###TS\n%s\n' "$TS"
  for m in cpu mem disk net load sys proc; do
    # A subshell reading the module costs a fork, where a new sh would also cost an exec.
    if [ -f "$D/sub/$m.sh" ]; then
      (
        set -- "$TS" "$SCOPE"
        . "$D/sub/$m.sh"
      ) 2>/dev/null
    fi
  done
  printf '###END\n'
} >"$OUT" 2>/dev/null
mv -f "$OUT" "$D/output.stats" 2>/dev/null || rm -f "$OUT" 2>/dev/null
cat "$D/output.stats" 2>/dev/null
