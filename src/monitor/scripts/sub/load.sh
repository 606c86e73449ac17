printf '###LOAD\n'
line=
read -r line </proc/loadavg 2>/dev/null && printf '%s\n' "$line"
line=
read -r line </proc/uptime 2>/dev/null && printf '%s\n' "$line"
N=$(nproc 2>/dev/null)
[ -n "$N" ] || N=$(grep -c '^processor' /proc/cpuinfo 2>/dev/null)
[ -n "$N" ] && printf '%s\n' "$N"
exit 0
