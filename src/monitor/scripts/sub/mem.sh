printf '###MEM\n'
cat /proc/meminfo 2>/dev/null
exit 0
