#!/bin/sh
# Fails when a program's or library's RUNPATH (or RPATH) has an empty entry,
# which makes the loader search the current folder: "a::b", ":a", "a:".
status=0
for file in "$@"; do
    paths=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
    for path in $paths; do
        case ":$path:" in
            *::*) echo "$file: empty entry in \"$path\""; status=1 ;;
            *) echo "$file: $path" ;;
        esac
    done
done
exit $status
