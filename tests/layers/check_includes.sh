#!/usr/bin/env bash
# Includes between the library's folders only ever point down: a file in
# src/A may include src/B/... only when B comes before A in LAYERS (or is A).
#
#   check_includes.sh SRC_DIR "LAYERS"   (LAYERS from the ground up)
set -euo pipefail
src=$1
read -r -a layers <<<"$2"
rank() {
    local i
    for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
    echo -1
}
bad=0
for dir in "$src"/*/; do
    from=$(basename "$dir")
    from_rank=$(rank "$from")
    [ "$from_rank" -ge 0 ] || { echo "src/$from is in no layer; add it to the list" >&2; bad=1; continue; }
    while IFS=: read -r file line include; do
        to=${include%%/*}
        to_rank=$(rank "$to")
        [ "$to_rank" -ge 0 ] || continue  # not a folder of the library
        if [ "$to_rank" -gt "$from_rank" ]; then
            echo "${file#"$src"/}:$line includes $include: src/$to is above src/$from" >&2
            bad=1
        fi
    done < <(grep -HnoE '^#include "[a-z]+/[^"]+"' "$dir"*.h "$dir"*.cpp 2>/dev/null | sed -E 's/#include "([^"]+)"/\1/')
done
[ $bad -eq 0 ] && echo "includes point down: ${layers[*]}"
exit $bad
