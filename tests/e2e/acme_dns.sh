#!/bin/sh
# lego's `exec` DNS provider for the ACME test: sets and clears the challenge's TXT record at
# pebble-challtestsrv (its management API at $CHALLTESTSRV_URL), the DNS that pebble asks.
set -eu
case $1 in
  present) body="{\"host\":\"$2\",\"value\":\"$3\"}"; path=set-txt ;;
  cleanup) body="{\"host\":\"$2\"}"; path=clear-txt ;;
  *) exit 0 ;;
esac
exec curl -sS -f --max-time 10 -X POST -d "$body" "$CHALLTESTSRV_URL/$path"
