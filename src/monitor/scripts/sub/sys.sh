printf '###SYS\n'
if [ -r /etc/os-release ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      NAME=* | VERSION=*) printf '%s\n' "$line" ;;
    esac
  done </etc/os-release
fi
# uname prints node, release and machine in that order whatever the order of the options.
set -f
set -- $(uname -nrm 2>/dev/null)
printf 'KERNEL %s\nARCH %s\nHOST %s\n' "$2" "$3" "$1"
printf 'TZ %s\n' "$(date '+%Z %z' 2>/dev/null)"
exit 0
