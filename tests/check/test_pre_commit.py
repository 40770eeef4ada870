"""The pre-commit hook, tried with the real pre-commit: it installs this
repository into a hook environment of its own, as a team's configuration
would, and runs it on a clean and on a faulty scene."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

from conftest import REPO_ROOT, SANITIZED

pytestmark = pytest.mark.skipif(SANITIZED, reason="installs and builds the package in an environment of its own")

GIT = ["git", "-c", "user.name=brennolex tests", "-c", "user.email=tests@brennolex.invalid",
       "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"]


def _git(*args, cwd) -> None:
    subprocess.run([*GIT, *args], cwd=cwd, check=True, capture_output=True)


def _hook_repository(target) -> None:
    """This checkout as it stands (uncommitted changes too), committed into a
    repository of its own: pre-commit caches the hook environment of a
    repository by its commit, so both runs below share one build."""
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=REPO_ROOT, check=True, capture_output=True).stdout.split(b"\0")
    for name in filter(None, (os.fsdecode(f) for f in files)):
        source = REPO_ROOT / name
        if source.is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target / name)
    _git("init", "-q", cwd=target)
    _git("add", "-A", cwd=target)
    _git("commit", "-q", "-m", "hook repository", cwd=target)


def test_pre_commit_hook_passes_a_clean_scene_and_fails_a_faulty_one(tmp_path):
    from helpers.scenes import write_quad_tri
    from brennolex._sample import write_sample_library

    hooks = tmp_path / "hooks"
    hooks.mkdir()
    _hook_repository(hooks)
    project = tmp_path / "project"
    project.mkdir()
    _git("init", "-q", cwd=project)
    write_sample_library(tmp_path / "library")
    shutil.copy(tmp_path / "library" / "crate.fbx", project / "clean.fbx")     # no finding at all
    shutil.copy(tmp_path / "library" / "fin.fbx", project / "faulty.fbx")      # a non-manifold edge: an error
    write_quad_tri(project, "ignored.txt")   # not a scene by its name: the hook never sees it
    _git("add", "-A", cwd=project)
    env = dict(os.environ, PRE_COMMIT_HOME=str(tmp_path / "pre-commit-home"),
               # the clone that pre-commit builds has no shared folder beside it
               BRENNOLEX_THIRD_PARTY_MIRROR=str(REPO_ROOT.parent / "shared" / "third_party"),
               PRE_COMMIT_COLOR="never")
    env.pop("PYTHONPATH", None)

    def try_repo(*files):
        return subprocess.run([sys.executable, "-m", "pre_commit", "try-repo", str(hooks), "brennolex-check",
                               "--files", *files], cwd=project, env=env, capture_output=True, text=True,
                              timeout=1800)

    clean = try_repo("clean.fbx", "ignored.txt")
    assert clean.returncode == 0, clean.stdout + clean.stderr
    assert "brennolex check" in clean.stdout and "Passed" in clean.stdout
    faulty = try_repo("clean.fbx", "faulty.fbx")
    assert faulty.returncode == 1, faulty.stdout + faulty.stderr
    assert "Failed" in faulty.stdout
    assert "faulty.fbx: error non-manifold-edge ['FinBox']" in faulty.stdout
    assert "clean.fbx:" not in faulty.stdout
