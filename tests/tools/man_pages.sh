#!/usr/bin/env bash
# A program's manual page documents exactly the long options its --help lists.
#
#   man_pages.sh PROGRAM MANUAL_PAGE
set -euo pipefail
exe=$1 page=$2
name=$(basename "$exe")
[ -f "$page" ] || { echo "FAIL: no manual page $page for $name" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-man.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A build whose programs run under an emulator names it (tests/CMakeLists.txt).
read -ra emulator <<<"${KESTRO_TEST_EMULATOR:-}"
"${emulator[@]}" "$exe" --help >"$work/help" 2>&1 || { cat "$work/help" >&2; echo "FAIL: $name --help failed" >&2; exit 1; }
grep -oE -- '--[a-z][a-z0-9-]*' "$work/help" | sort -u >"$work/from-help"
# In roff a dash is written \- ; any --option the page mentions counts.
sed 's/\\-/-/g' "$page" | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u >"$work/from-page"
[ -s "$work/from-help" ] || { echo "FAIL: $name --help lists no options" >&2; exit 1; }

status=0
if ! diff -u "$work/from-help" "$work/from-page" >"$work/diff"; then
    echo "FAIL: $name: options in --help (-) and in $(basename "$page") (+) differ:" >&2
    grep -E '^[-+]--[a-z]' "$work/diff" >&2
    status=1
fi
[ $status -ne 0 ] || echo "$name: $(wc -l <"$work/from-help") options, all in the manual page"
# The page must also render without groff warnings; without man that part
# cannot run, and the test says so as skipped (exit 77) rather than passing.
if ! command -v man >/dev/null; then
    [ $status -ne 0 ] && exit $status
    echo "skipped: $(basename "$page") is not rendered: no man command (Debian: man-db)"
    exit 77
fi
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$work/groff" >/dev/null || true
if [ -s "$work/groff" ]; then
    cat "$work/groff" >&2
    echo "FAIL: $(basename "$page") renders with warnings" >&2
    status=1
fi
exit $status
