printf '###LOAD\n'
line=
read -r line </proc/loadavg 2>/dev/null && printf '%s\n' "$line"
line=
read -r line </proc/uptime 2>/dev/null && printf '%s\n' "$line"
# Online cores are the cpuN lines of /proc/stat, counted here: a program per poll costs more.
N=0
while IFS= read -r line; do
  case $line in
    cpu[0-9]*) N=$((N + 1)) ;;
    cpu*) ;;
    *) break ;;
  esac
done </proc/stat 2>/dev/null
[ "$N" -gt 0 ] || N=$(nproc 2>/dev/null)
[ -n "$N" ] && printf '%s\n' "$N"
# The task count of loadavg counts threads; ps counts the process folders of /proc.
set -- /proc/[0-9]*
[ -e "$1" ] && printf 'PROCS %s\n' "$#"
exit 0
