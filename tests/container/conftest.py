"""Fixtures of the container tests: the private podman store with the image built by the
README's command, the run summary's schema, the tool's run in a container, and a node_exporter
that serves a textfile directory."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

import jsonschema
import pytest

from podman_env import IMAGE, SOURCE, Store, fresh_store_with_image, podman_missing, store_dir

# Under ctest the store is shared: the test container_build makes it before the tests that use
# it and container_clean removes it after them ("shared"). Run on its own, pytest builds the
# image itself and removes the store at the end ("own").
STORE_MODE = os.environ.get("PAGESTRESS_CONTAINER_STORE_MODE", "own")
SCHEMA = os.path.join(SOURCE, "docs", "summary.schema.json")
# ctest's SKIP_RETURN_CODE: a session whose every test was skipped (podman cannot run here)
# shows as skipped in ctest rather than as passed.
ALL_SKIPPED = 77


@pytest.fixture(scope="session")
def store():
    reason = podman_missing()
    if reason:
        pytest.skip(reason)
    s = Store(store_dir())
    if STORE_MODE == "shared":
        if not s.has_image(IMAGE):
            pytest.fail(f"no image {IMAGE} in {s.root}: the ctest test container_build makes it")
        yield s
        return
    try:
        print(fresh_store_with_image(s))
        yield s
    finally:
        left = s.destroy()
        assert left == [], f"podman left the machine changed: {left}"


@pytest.fixture(scope="session")
def validate_summary():
    """Checks a summary file against the schema; returns the document."""
    with open(SCHEMA, encoding="utf-8") as handle:
        validator = jsonschema.Draft202012Validator(json.load(handle))

    def validate(path) -> dict:
        with open(path, encoding="utf-8") as handle:
            doc = json.load(handle)
        validator.validate(doc)
        return doc

    return validate


def script_keywords(path) -> list[str]:
    """The keywords of a profile, comments left out."""
    words = []
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            words += line.split("#", 1)[0].split()
    return words[0::2]


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0:
        return
    ran = sum(len(reporter.stats.get(k, [])) for k in ("passed", "failed", "error", "xfailed", "xpassed"))
    if ran == 0 and reporter.stats.get("skipped"):
        session.exitstatus = ALL_SKIPPED


def container_state(store: Store, name: str) -> dict:
    return json.loads(store.podman("inspect", "--type", "container", name).stdout)[0]


def run_container(store: Store, name: str, options: list[str], args: list[str],
                  timeout: float = 180) -> subprocess.CompletedProcess:
    """Runs the image once as container name, without network, and removes the container,
    also when the run fails or times out; returns podman's result (the tool's status)."""
    try:
        return store.podman("run", "--name", name, "--network=none", *options, IMAGE, *args, check=False,
                            timeout=timeout)
    finally:
        store.remove_container(name)


NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"


def node_exporter_samples(textfiles: str, work) -> str:
    """The pagestress samples that a node_exporter of its own, with the textfile collector
    alone reading textfiles, serves on 127.0.0.1; it is stopped by its process id. Fails
    when the collector reports an error for the directory's files."""
    if not os.access(NODE_EXPORTER, os.X_OK):
        pytest.fail(f"{NODE_EXPORTER} is not installed (scripts/deps.sh installs it)")
    log_path = os.path.join(work, "node_exporter.log")
    for _ in range(3):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        with open(log_path, "w", encoding="utf-8") as log:
            proc = subprocess.Popen([NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                                     f"--collector.textfile.directory={textfiles}",
                                     f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=log,
                                    stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while proc.poll() is None and time.monotonic() < deadline:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2) as answer:
                        text = answer.read().decode()
                    break
                except urllib.error.HTTPError as err:  # it answered: with an error of the files
                    pytest.fail(f"node_exporter answered {err.code}: {err.read().decode()}")
                except OSError:
                    time.sleep(0.1)
            else:
                continue  # the port was taken meanwhile, or it did not answer: again
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        errors = [line for line in text.splitlines() if line.startswith("node_textfile_scrape_error ")]
        assert errors == ["node_textfile_scrape_error 0"], text
        return "\n".join(line for line in text.splitlines() if line.startswith("pagestress_")) + "\n"
    pytest.fail(f"node_exporter did not answer:\n{open(log_path, encoding='utf-8').read()}")
