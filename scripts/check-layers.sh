#!/usr/bin/env bash
# Fails when a file under src/ includes a header from a folder above its
# own. The order of the folders is the numbered list in src/README.md,
# lowest first; a folder missing from the list is an error too.
# Usage: scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A level
n=0
while IFS= read -r name; do
  n=$((n + 1))
  level[$name]=$n
done < <(sed -nE 's/^[0-9]+\. `([a-z_]+)`.*/\1/p' src/README.md)
if [ "$n" -eq 0 ]; then
  echo "check-layers: no layer list found in src/README.md" >&2
  exit 1
fi

status=0
while IFS= read -r file; do
  rel=${file#src/}
  own=${rel%%/*}
  if [ -z "${level[$own]:-}" ]; then
    echo "$file: folder '$own' is not in the layer list of src/README.md" >&2
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    [ -n "$target" ] || continue
    if [ -z "${level[$target]:-}" ]; then
      echo "$file:$line: includes from '$target', which is not in the layer list" >&2
      status=1
    elif [ "${level[$target]}" -gt "${level[$own]}" ]; then
      echo "$file:$line: '$own' includes from '$target', a layer above it" >&2
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$file" |
           sed -E 's/^([0-9]+):[^"]*"([a-z_]+)\/.*/\1:\2/')
done < <(find src -mindepth 2 \( -name '*.cc' -o -name '*.h' \) | sort)

if [ $status -ne 0 ]; then
  echo "check-layers: includes go up the layers (see src/README.md)" >&2
else
  echo "check-layers: $n layers, no include goes up"
fi
exit $status
