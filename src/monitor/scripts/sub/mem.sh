printf '###MEM\n'
while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done </proc/meminfo 2>/dev/null
exit 0
