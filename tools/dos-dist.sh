#!/bin/sh
# The DOS distribution.
#   dos-dist.sh text SOURCE OUT        DT.TXT for DOS: code page 437 and CR LF line ends
#   dos-dist.sh zip DT.COM SOURCE ZIP  DT.COM and that DT.TXT, in one zip archive
# The text is kept as UTF-8 in the tree. Its arrow's triangle (U+25BA) is code page 437's
# byte 0x10, which iconv knows only as the control character U+0010, so sed makes it that
# first; everything else converts as iconv maps it, and a character code page 437 lacks fails.
set -eu

to_dos_text() {
    LC_ALL=C.UTF-8 sed -e 's/\xe2\x96\xba/\x10/g' -e 's/$/\r/' "$1" | iconv -f UTF-8 -t CP437 >"$2.tmp"
    mv "$2.tmp" "$2"
}

case "${1:-}" in
text)
    [ $# -eq 3 ] || { echo "usage: $0 text SOURCE OUT" >&2; exit 2; }
    to_dos_text "$2" "$3"
    ;;
zip)
    [ $# -eq 4 ] || { echo "usage: $0 zip DT.COM SOURCE ZIP" >&2; exit 2; }
    [ -f "$2" ] || { echo "$0: $2 not found: make dos builds it" >&2; exit 1; }
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
    cp "$2" "$stage/DT.COM"
    to_dos_text "$3" "$stage/DT.TXT"
    out=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
    rm -f "$out"
    # cmake writes the zip itself, so no zip program is needed.
    (cd "$stage" && cmake -E tar cf "$out" --format=zip DT.COM DT.TXT)
    ;;
*)
    echo "usage: $0 text SOURCE OUT | zip DT.COM SOURCE ZIP" >&2
    exit 2
    ;;
esac
