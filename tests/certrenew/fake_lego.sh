#!/bin/sh
# Stands in for lego: records its arguments, working directory and ARVANCLOUD_API_KEY in
# $FAKE_LEGO_LOG, then does what $FAKE_LEGO_MODE says with the files under --path. Its help
# shows the command-line layout of $FAKE_LEGO_LAYOUT: v5 (default), v4, or none of them.
case "$*" in
  --help)
    echo "GLOBAL OPTIONS:"
    [ "${FAKE_LEGO_LAYOUT:-v5}" = v4 ] && echo "   --accept-tos, -a             accept the terms (default: false)"
    echo "   --help, -h                   show help (default: false)"
    exit 0 ;;
  "run --help")
    echo "OPTIONS:"
    [ "${FAKE_LEGO_LAYOUT:-v5}" = v5 ] && printf '   --accept-tos\n   --renew-days value\n'
    echo "   --help, -h  show help (default: false)"
    exit 0 ;;
esac
log=${FAKE_LEGO_LOG:?}
: > "$log.args"
for a in "$@"; do printf '%s\n' "$a" >> "$log.args"; done
pwd > "$log.pwd"
printf '%s' "${ARVANCLOUD_API_KEY-<unset>}" > "$log.key"

path= domain=
while [ $# -gt 0 ]; do
  case $1 in
    --path) path=$2; shift ;;
    --domains) [ -z "$domain" ] && domain=$2; shift ;;
  esac
  shift
done
dir=$path/certificates
mkdir -p "$dir"
echo "lego: working on $domain"
case ${FAKE_LEGO_MODE:?} in
  issue)
    cp "$FAKE_LEGO_CERT" "$dir/$domain.crt"
    cp "$FAKE_LEGO_KEY" "$dir/$domain.key" ;;
  fail)
    echo "boom" >&2
    exit 3 ;;
  nofiles)
    rm -f "$dir/$domain.crt" "$dir/$domain.key" ;;
  unreadable)
    rm -f "$dir/$domain.crt" "$dir/$domain.key"
    python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$dir/$domain.crt"
    cp "$FAKE_LEGO_KEY" "$dir/$domain.key" ;;
esac
exit 0
