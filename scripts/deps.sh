#!/usr/bin/env bash
# Installs the Debian packages that building and testing pagestress need, if missing.
set -euo pipefail
pkgs=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev util-linux procps
      # the run summary: JSON and the script's SHA-256
      nlohmann-json3-dev libssl-dev
      # the DIMM of a bad page: rasdaemon's database, read through libsqlite3
      libsqlite3-dev
      # pagestress-report and its tests (Debian's /usr/bin/python3, headless Chromium)
      python3 python3-matplotlib python3-numpy python3-jsonschema python3-pytest
      python3-selenium chromium chromium-driver
      # manual pages (groff lint, gzip) and the Debian package (dpkg-shlibdeps)
      groff-base gzip dpkg-dev
      # deploy/: the Kubernetes manifests' check, and the Slurm test's one-node cluster
      python3-yaml munge slurmctld slurmd slurm-client
      # deploy/container/: podman with runc (crun refuses hybrid cgroups), catatonit for the
      # pods of kube play, debootstrap for the Debian base image the tests make
      podman runc catatonit debootstrap
      # --metrics: promtool checks the files, and a node_exporter of the test's own serves them
      prometheus prometheus-node-exporter
      # the installed memory the run reads (and its test runs for real) where the firmware
      # has DMI tables
      dmidecode)
# Daemons whose packages may start them on installation: the Slurm and metrics tests run
# their own.
daemons=(munge slurmctld slurmd prometheus prometheus-node-exporter)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
    # A daemon installed just now and started by its package (where a service manager
    # runs) is stopped and kept from starting at boot: the Slurm test starts private ones
    # with their own configuration, and nothing of this machine should run a cluster.
    for d in "${daemons[@]}"; do
        case " ${missing[*]} " in *" $d "*) ;; *) continue ;; esac
        if [ -d /run/systemd/system ]; then
            $SUDO systemctl disable --now "$d" >/dev/null 2>&1 || true
        elif [ -x "/etc/init.d/$d" ]; then
            $SUDO /etc/init.d/"$d" stop >/dev/null 2>&1 || true
            $SUDO update-rc.d "$d" disable >/dev/null 2>&1 || true
        fi
    done
fi
