#!/bin/sh
# Prepares the directory of pagestress's native backing file (options -f and -d).
# Called as: filebackconfig.sh DIRECTORY SIZE_KB
# Creates DIRECTORY when it is missing and checks that it is a writable directory
# whose file system has at least SIZE_KB kilobytes free; a size of 0 or less asks
# for no space. Exits 0 when the directory is ready, otherwise non-zero with a
# one-line reason on standard error.

me=filebackconfig.sh

if [ "$#" -ne 2 ]; then
    echo "$me: usage: $me DIRECTORY SIZE_KB" >&2
    exit 2
fi
dir=$1
size=$2

# The size is a whole number, perhaps negative (-1 means no size was given).
digits=${size#-}
case $digits in
'' | *[!0-9]*)
    echo "$me: size must be a whole number of KB, not '$size'" >&2
    exit 2
    ;;
esac
if [ -z "$dir" ]; then
    echo "$me: the directory name is empty" >&2
    exit 2
fi

if [ ! -d "$dir" ]; then
    if ! err=$(mkdir -p -- "$dir" 2>&1); then
        echo "$me: $(printf '%s' "$err" | tail -n 1)" >&2
        exit 1
    fi
fi
if [ ! -d "$dir" ]; then
    echo "$me: '$dir' is not a directory" >&2
    exit 1
fi
if [ ! -w "$dir" ] || [ ! -x "$dir" ]; then
    echo "$me: directory '$dir' is not writable" >&2
    exit 1
fi

case $size in
-* | 0) exit 0 ;;
esac

# Free space for an unprivileged writer: available blocks times the block size.
if ! stats=$(stat -f -c '%a %S' -- "$dir" 2>/dev/null); then
    echo "$me: cannot read the free space of the file system of '$dir'" >&2
    exit 1
fi
set -- $stats
freeKb=$(($1 * $2 / 1024))
# Compare as text lengths first so that a size beyond the shell's integers still works.
digits=$(printf '%s' "$size" | sed 's/^0*//')
digits=${digits:-0}
if [ "${#digits}" -gt 18 ] || [ "$digits" -gt "$freeKb" ]; then
    echo "$me: only $freeKb KB free on the file system of '$dir', $size KB needed" >&2
    exit 1
fi
exit 0
