"""A private one-node Slurm cluster for tests: munged, slurmctld and slurmd from Debian's
packages, started as root with their configuration, key, sockets, state, spool and logs under
one fresh temporary directory and on free private ports.

Nothing outside that directory is read or written by the daemons (no /etc/slurm, /etc/munge,
/run/munge or /var/spool/slurm), the commands reach this cluster only through SLURM_CONF, and
stop() ends every process it started by process id and removes the directory, also after a
failed start.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from typing import Optional

COMMANDS = ("munged", "mungekey", "slurmctld", "slurmd", "sbatch", "scontrol", "squeue", "sinfo", "scancel")


def free_ports(count: int) -> list[int]:
    """Ports on the loopback address that nothing listens on now."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def wait_for(what: str, check, timeout: float, interval: float = 0.1):
    """Calls check() until it returns a true value, at most timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited {timeout:.0f} s for {what}")
        time.sleep(interval)


class Cluster:
    def __init__(self) -> None:
        self.root = tempfile.mkdtemp(prefix="pagestress-slurm.")
        self.procs: dict[str, subprocess.Popen] = {}
        self.node = ""
        self.env = dict(os.environ)

    # ------------------------------------------------------------ start

    def path(self, *parts: str) -> str:
        return os.path.join(self.root, *parts)

    def start(self) -> None:
        missing = [d for d in COMMANDS if shutil.which(d) is None]
        if missing:
            raise RuntimeError(f"missing {', '.join(missing)}: scripts/deps.sh installs slurm-wlm and munge")
        # munged insists that every directory on the way to its socket can be searched by all,
        # and that its key is private.
        os.chmod(self.root, 0o711)
        for sub, mode in (("etc", 0o755), ("munge", 0o700), ("run", 0o755), ("state", 0o700),
                          ("spool", 0o755), ("log", 0o755)):
            os.mkdir(self.path(sub), mode)
            os.chmod(self.path(sub), mode)
        self._start_munge()
        self._write_config()
        self.env["SLURM_CONF"] = self.path("etc", "slurm.conf")
        self._spawn("slurmctld", ["slurmctld", "-D", "-f", self.env["SLURM_CONF"]])
        self._spawn("slurmd", ["slurmd", "-D", "-f", self.env["SLURM_CONF"], "-N", self.node])
        wait_for("the node to be idle", lambda: self.node_state() == "idle", 60, 0.2)

    def _spawn(self, name: str, argv: list[str]) -> None:
        log = open(self.path("log", f"{name}.out"), "wb")
        try:
            self.procs[name] = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                                stdin=subprocess.DEVNULL, env=self.env)
        finally:
            log.close()

    def _start_munge(self) -> None:
        key = self.path("munge", "munge.key")
        subprocess.run(["mungekey", "--create", "--keyfile", key], check=True, capture_output=True)
        self.munge_socket = self.path("run", "munge.socket")
        self._spawn("munged", ["munged", "--foreground", f"--socket={self.munge_socket}", f"--key-file={key}",
                               f"--pid-file={self.path('run', 'munged.pid')}",
                               f"--seed-file={self.path('munge', 'munged.seed')}",
                               f"--log-file={self.path('log', 'munged.log')}"])
        wait_for("munged's socket", lambda: os.path.exists(self.munge_socket) or self._died("munged"), 20)

    def _died(self, name: str) -> bool:
        proc = self.procs[name]
        if proc.poll() is not None:
            with open(self.path("log", f"{name}.out"), errors="replace") as handle:
                raise RuntimeError(f"{name} ended with status {proc.returncode}: {handle.read()[-2000:]}")
        return False

    def _write_config(self) -> None:
        # The node as slurmd sees this machine, so the configuration matches the hardware.
        probe = subprocess.run(["slurmd", "-C"], check=True, capture_output=True, text=True).stdout
        line = probe.splitlines()[0]
        self.node = re.search(r"NodeName=(\S+)", line).group(1)
        hardware = re.sub(r"^NodeName=\S+\s*", "", line)
        ctld_port, slurmd_port = free_ports(2)
        conf = f"""\
ClusterName=pstest
SlurmctldHost={self.node}(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={slurmd_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.munge_socket}
StateSaveLocation={self.path('state')}
SlurmdSpoolDir={self.path('spool')}
SlurmctldPidFile={self.path('run', 'slurmctld.pid')}
SlurmdPidFile={self.path('run', 'slurmd.pid')}
SlurmctldLogFile={self.path('log', 'slurmctld.log')}
SlurmdLogFile={self.path('log', 'slurmd.log')}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/linear
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=60
KillWait=5
MinJobAge=300
NodeName={self.node} NodeAddr=127.0.0.1 {hardware} State=UNKNOWN
PartitionName=test Nodes={self.node} Default=YES MaxTime=INFINITE State=UP
"""
        with open(self.path("etc", "slurm.conf"), "w") as handle:
            handle.write(conf)

    # ------------------------------------------------------------ use

    def run(self, argv: list[str], timeout: float = 60, **kwargs) -> subprocess.CompletedProcess:
        env = {**self.env, **kwargs.pop("env", {})}
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env, **kwargs)

    def node_state(self) -> str:
        for name in ("slurmctld", "slurmd"):
            if name in self.procs:
                self._died(name)
        proc = self.run(["sinfo", "-h", "-n", self.node, "-o", "%T"], timeout=20)
        return proc.stdout.strip() if proc.returncode == 0 else ""

    def node_info(self) -> str:
        return self.run(["scontrol", "show", "node", self.node], timeout=20).stdout

    def submit(self, argv: list[str], cwd: str, env: Optional[dict[str, str]] = None) -> str:
        proc = self.run(["sbatch", "--parsable", *argv], cwd=cwd, env=env or {})
        if proc.returncode != 0:
            raise RuntimeError(f"sbatch failed: {proc.stderr}")
        return proc.stdout.strip().split(";")[0]

    def wait_job(self, job: str, timeout: float = 300) -> tuple[str, int]:
        """Waits for a job to end; returns its state and exit status."""
        def ended():
            out = self.run(["scontrol", "-o", "show", "job", job], timeout=20).stdout
            state = re.search(r"JobState=(\S+)", out)
            if state and state.group(1) == "PENDING" and self.node_state() not in ("idle", "allocated", "mixed", "completing"):
                raise RuntimeError(f"job {job} waits for a node that is {self.node_state()}: {out}")
            if state and state.group(1) not in ("PENDING", "RUNNING", "CONFIGURING", "COMPLETING"):
                return state.group(1), int(re.search(r" ExitCode=(\d+):", out).group(1))
            return None
        return wait_for(f"job {job}", ended, timeout, 0.2)

    def resume(self) -> None:
        self.run(["scontrol", "update", f"nodename={self.node}", "state=resume"], timeout=20)
        wait_for("the node to be idle again", lambda: self.node_state() == "idle", 30, 0.2)

    # ------------------------------------------------------------ stop

    def stop(self) -> None:
        """Cancels every job, ends every process started, and removes the directory."""
        try:
            if "slurmctld" in self.procs and self.procs["slurmctld"].poll() is None:
                jobs = self.run(["squeue", "-h", "-o", "%i"], timeout=20).stdout.split()
                if jobs:
                    self.run(["scancel", *jobs], timeout=20)
                    try:
                        wait_for("the jobs to end",
                                 lambda: not self.run(["squeue", "-h", "-o", "%i"], timeout=20).stdout.strip(), 30)
                    except TimeoutError:
                        pass
        except (OSError, subprocess.SubprocessError):
            pass
        for name in ("slurmd", "slurmctld", "munged"):
            proc = self.procs.get(name)
            if proc is None or proc.poll() is not None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=15)
        # Job steps daemonise (slurmstepd and what it started): any process still holding a file
        # or its working directory in this cluster's directory is one of ours.
        for pid in self._pids_using_root():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def _pids_using_root(self) -> list[int]:
        found = []
        me = os.getpid()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == me:
                continue
            links = []
            try:
                links.append(os.readlink(f"/proc/{entry}/cwd"))
                for fd in os.listdir(f"/proc/{entry}/fd"):
                    links.append(os.readlink(f"/proc/{entry}/fd/{fd}"))
            except OSError:
                pass
            if any(link == self.root or link.startswith(self.root + "/") for link in links):
                found.append(int(entry))
        return found
