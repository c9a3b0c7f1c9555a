"""Downloads one model repository from the Hugging Face Hub into a directory.

Run as: python -u -c <this text> REPO_ID TARGET_DIR

Progress goes to standard output as one JSON object per line; errors go to standard error
and end the script with a non-zero status.

The script ends with the studio that started it (HALVEX_DOWNLOAD_PARENT_PID names it), also
when the studio is killed outright, and holds a lock in the target directory while it runs, so
a second download of the same model never runs beside it.
"""
import fcntl
import inspect
import json
import os
import sys
import threading
import time

HEARTBEAT_SECONDS = 1.0
STALL_THRESHOLD_SECONDS = 30
SAMPLER_JOIN_SECONDS = 5.0
PARTIAL_DATA_DIR = os.path.join(".cache", "huggingface", "download")
LOCK_FILE = os.path.join(".cache", "huggingface", ".download.lock")
PR_SET_PDEATHSIG = 1


def emit(payload):
    sys.stdout.write(json.dumps(payload) + "\n")
    sys.stdout.flush()


def list_repository_files(repo_id):
    """(path, size) of every file the Hub lists, or [] when the listing fails."""
    files = []
    try:
        from huggingface_hub import HfApi

        entries = HfApi().list_repo_tree(repo_id, repo_type="model", recursive=True)
        for entry in entries:
            path = getattr(entry, "path", None)
            size = getattr(entry, "size", None)
            if not path or isinstance(size, bool) or not isinstance(size, int) or size < 0:
                continue
            files.append((path, size))
    except Exception as error:  # a private or missing repository: go on without byte progress
        emit({"event": "metadata_error", "message": str(error)})
        return []
    return files


def file_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def largest_incomplete(directory):
    """Size of the largest ".incomplete" file directly inside `directory`, 0 when none."""
    largest = 0
    try:
        with os.scandir(directory) as entries:
            for entry in entries:
                if entry.name.endswith(".incomplete") and entry.is_file():
                    largest = max(largest, file_size(entry.path))
    except OSError:
        return 0
    return largest


class Sampler:
    def __init__(self, target, files, total_bytes):
        self.target = target
        self.files = [(path, size) for path, size in files if size > 0]
        self.total_bytes = total_bytes
        self.done = threading.Event()
        self.previous_bytes = 0
        self.previous_time = time.monotonic()
        self.last_growth_time = self.previous_time

    def measure(self):
        downloaded = 0
        active = None  # (repository path, partial size, expected size)
        for path, expected in self.files:
            present = file_size(os.path.join(self.target, path))
            if present >= expected:
                downloaded += expected
                continue
            partial_dir = os.path.join(self.target, PARTIAL_DATA_DIR, os.path.dirname(path))
            partial = min(max(present, largest_incomplete(partial_dir)), expected)
            downloaded += partial
            if 0 < partial < expected and (active is None or partial > active[1]):
                active = (path, partial, expected)
        return downloaded, active

    def sample(self):
        now = time.monotonic()
        downloaded, active = self.measure()
        elapsed = now - self.previous_time
        growth = max(downloaded - self.previous_bytes, 0)
        speed = int(growth / elapsed) if elapsed > 0 else 0
        if downloaded > self.previous_bytes:
            self.last_growth_time = now
        self.previous_bytes = downloaded
        self.previous_time = now
        stall_seconds = int(now - self.last_growth_time)
        stalled = stall_seconds >= STALL_THRESHOLD_SECONDS and downloaded < self.total_bytes
        progress = int(downloaded / self.total_bytes * 100) if self.total_bytes > 0 else 0
        emit({
            "event": "progress",
            "status": "stalled" if stalled else "downloading",
            "progress": progress,
            "downloaded_bytes": downloaded,
            "total_bytes": self.total_bytes,
            "speed_bps": speed,
            "stall_seconds": stall_seconds,
            "active_file": active[0] if active else None,
            "active_file_bytes": active[1] if active else 0,
            "active_file_total_bytes": active[2] if active else 0,
        })

    def run(self):
        while True:
            self.sample()
            if self.done.is_set():
                return
            self.done.wait(HEARTBEAT_SECONDS)


def end_with_parent():
    """Asks the kernel to kill this script when its parent dies; False when it died already."""
    parent = os.environ.get("HALVEX_DOWNLOAD_PARENT_PID", "")
    try:
        import ctypes
        import signal

        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    except Exception:  # no prctl here: the studio's own cancel and quit still stop the script
        pass
    # A parent that died before the request above left us to another parent already.
    return not parent.isdigit() or os.getppid() == int(parent)


def lock_target(target):
    """The open lock file, or None when another download of this model holds it."""
    path = os.path.join(target, LOCK_FILE)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    handle = open(path, "a")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        handle.close()
        return None
    return handle


def snapshot_arguments(snapshot_download, repo_id, target):
    arguments = {"repo_id": repo_id, "repo_type": "model", "local_dir": target}
    # Older clients link into their own cache unless told otherwise; newer ones never do and
    # have dropped the switch.
    try:
        if "local_dir_use_symlinks" in inspect.signature(snapshot_download).parameters:
            arguments["local_dir_use_symlinks"] = False
    except (TypeError, ValueError):
        pass
    return arguments


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: download_model REPO_ID TARGET_DIR\n")
        return 2
    repo_id = sys.argv[1]
    target = os.path.abspath(sys.argv[2])
    if not end_with_parent():
        return 1
    lock = lock_target(target)
    if lock is None:
        sys.stderr.write("A model download is already running for {}.\n".format(repo_id))
        return 1

    files = list_repository_files(repo_id)
    total_bytes = sum(size for _, size in files if size > 0)
    emit({
        "event": "progress",
        "status": "starting",
        "progress": 0,
        "downloaded_bytes": 0,
        "total_bytes": total_bytes,
        "file_count": len(files),
    })

    sampler = Sampler(target, files, total_bytes)
    thread = threading.Thread(target=sampler.run, daemon=True)
    thread.start()
    failure = None
    try:
        from huggingface_hub import snapshot_download

        snapshot_download(**snapshot_arguments(snapshot_download, repo_id, target))
    except BaseException as error:  # reported below, after the sampler's last line
        failure = error
    finally:
        sampler.done.set()
        thread.join(SAMPLER_JOIN_SECONDS)

    if failure is not None:
        sys.stderr.write("{}: {}\n".format(type(failure).__name__, failure))
        sys.stderr.flush()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
