#!/usr/bin/env bash
# Builds the pagestress container image with podman from this repository, on a machine
# without access to any container registry:
#
#   scripts/container-image.sh [--tag NAME]      (as root, from anywhere in the repository)
#
# 1. A Debian 12 base image is made here with debootstrap (--variant=minbase) from the apt
#    mirror this machine already uses, trimmed as Debian's slim images are (no manual pages,
#    documentation, translations or apt caches), and kept as a tar file in the cache
#    directory: ${PAGESTRESS_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/pagestress}. Made again
#    only when that file is missing (about two minutes).
# 2. The tar file is imported as localhost/pagestress-base:bookworm (once).
# 3. deploy/container/Containerfile is built on it (both stages, through its BUILD_IMAGE and
#    RUNTIME_IMAGE arguments) and tagged NAME (default registry.example/pagestress:<version>,
#    the name the manifests of deploy/kubernetes/ use). The build stage's image is removed.
#
# Nothing is pulled. The build's RUN steps reach the apt mirror through the host's network
# (no container network is set up). Podman runs with whatever configuration the calling shell
# gives it (CONTAINERS_CONF, see deploy/container/README.md). The last line says how long the
# build took and how large the image is.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(pagestress VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
tag=registry.example/pagestress:$version
base=localhost/pagestress-base:bookworm
cache=${PAGESTRESS_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/pagestress}
base_tar=$cache/debian-bookworm-minbase.tar

usage() { echo "usage: $0 [--tag NAME]" >&2; exit 2; }
while (($#)); do
    case $1 in
    --tag) (($# >= 2)) || usage; tag=$2; shift 2 ;;
    -h | --help) sed -n '2,21s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) usage ;;
    esac
done

fail() { echo "container-image.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run it as root (debootstrap and podman's store need it)"
for tool in podman debootstrap tar; do
    command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install podman debootstrap, or scripts/deps.sh)"
done

# The URI of an enabled apt source of Debian 12's main archive: one-line entries of *.list
# files and deb822 stanzas of *.sources files.
debian_mirror() {
    local files=()
    [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
    local f
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && files+=("$f")
    done
    ((${#files[@]})) || return 1
    awk '
        function flush() {
            if (types ~ /(^| )deb( |$)/ && enabled != "no" && suites ~ /(^| )bookworm( |$)/ \
                && comps ~ /(^| )main( |$)/ && uris != "") { split(uris, u, " "); print u[1]; exit }
            types = uris = suites = comps = ""; enabled = "yes"
        }
        FNR == 1 { flush() }
        FILENAME ~ /\.sources$/ {
            if ($0 ~ /^[ \t]*$/) { flush(); next }
            if ($0 ~ /^#/ || $0 ~ /^[ \t]/) next
            key = tolower($0); sub(/:.*/, "", key)
            value = $0; sub(/^[^:]*:[ \t]*/, "", value)
            if (key == "types") types = value; else if (key == "uris") uris = value
            else if (key == "suites") suites = value; else if (key == "components") comps = value
            else if (key == "enabled") enabled = tolower(value)
            next
        }
        {
            line = $0; sub(/#.*/, "", line); gsub(/\[[^]]*\]/, " ", line)
            n = split(line, w, " ")
            if (n >= 4 && w[1] == "deb" && w[3] == "bookworm")
                for (i = 4; i <= n; i++) if (w[i] == "main") { print w[2]; exit }
        }
        END { flush() }' "${files[@]}" | head -n 1
}

# Trims a fresh root file system as Debian's slim images are, and keeps it so: dpkg leaves
# out documentation (but the copyright files), manual and info pages and translations, and apt
# keeps no package lists, no binary caches and no downloaded packages in the layers after it.
slim() {  # rootfs
    local root=$1
    cat >"$root/etc/dpkg/dpkg.cfg.d/slim" <<'EOF'
# Left out of this image, as in Debian's slim images: documentation but the copyright files,
# manual pages, info pages and translations.
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/info/*
path-exclude /usr/share/locale/*
path-include /usr/share/locale/locale.alias
path-exclude /usr/share/lintian/*
EOF
    cat >"$root/etc/apt/apt.conf.d/90no-cache" <<'EOF'
// Packages installed in a container build stay in its layer: keep no caches beside them.
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb || true"; };
Acquire::Languages "none";
EOF
    rm -rf "$root"/usr/share/man/* "$root"/usr/share/info/* "$root"/usr/share/lintian/*
    find "$root/usr/share/locale" -mindepth 1 -maxdepth 1 ! -name locale.alias -exec rm -rf {} +
    find "$root/usr/share/doc" -mindepth 2 ! -name copyright ! -type d -delete
    find "$root/usr/share/doc" -mindepth 2 -depth -type d -empty -delete
    rm -f "$root"/var/cache/apt/archives/*.deb "$root"/var/cache/apt/*.bin
    find "$root/var/lib/apt/lists" -maxdepth 1 -type f -delete
}

# Unmounts whatever a failed debootstrap left mounted below a directory, then removes it.
remove_tree() {  # dir
    local point
    for point in $(awk -v root="$1" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts |
        sort -r); do
        umount "$point" 2>/dev/null || umount -l "$point"
    done
    rm -rf "$1"
}

make_base_tar() {
    local mirror work
    mirror=$(debian_mirror) || true
    [ -n "$mirror" ] || fail "no apt source of Debian 12 (suite bookworm, component main) in /etc/apt/sources.list*"
    mkdir -p "$cache"
    work=$(mktemp -d "$cache/rootfs.XXXXXX")
    trap 'remove_tree "$work"' EXIT
    echo "Making the Debian 12 base from $mirror (once; kept in $base_tar)"
    if ! debootstrap --variant=minbase bookworm "$work/rootfs" "$mirror" >"$work/debootstrap.log" 2>&1; then
        tail -n 20 "$work/debootstrap.log" >&2
        fail "debootstrap from $mirror failed"
    fi
    slim "$work/rootfs"
    tar -C "$work/rootfs" --numeric-owner --exclude=./dev/* --exclude=./proc/* --exclude=./sys/* \
        -cf "$work/base.tar" .
    mv "$work/base.tar" "$base_tar"
    remove_tree "$work"
    trap - EXIT
}

[ -f "$base_tar" ] || make_base_tar
if ! podman image exists "$base"; then
    podman import --quiet --change 'CMD ["/bin/bash"]' "$base_tar" "$base" >/dev/null
fi

start=$SECONDS
# The build stage's image carries this label so that it can be removed by it afterwards.
podman build --pull=never --network=host --layers=false \
    --build-arg "BUILD_IMAGE=$base" --build-arg "RUNTIME_IMAGE=$base" \
    -f "$repo/deploy/container/Containerfile" -t "$tag" "$repo"
took=$((SECONDS - start))
podman image prune --force --filter label=org.pagestress.stage=build >/dev/null
size=$(podman image inspect --format '{{.Size}}' "$tag")
echo "Built $tag in ${took} s: $((size / 1000000)) MB"
