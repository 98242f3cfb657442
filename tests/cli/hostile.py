"""Hostile script text: every snippet must end in a report or a normal end (status 0 or 1),
never a crash, a hang or a sanitizer report. Each runs at warning levels 0 and 3. The snippets
are split over the test_hostile_*.py files so that each test stays short."""
import os
from concurrent.futures import ThreadPoolExecutor
from orvtest import check_true, run, tempdir


def one(job):
    level, snippet = job
    with tempdir() as d:
        path = os.path.join(d, "h.orv")
        with open(path, "wb") as f:
            f.write(b"!w%d\n" % level + snippet if level else snippet)
        try:
            p = run([path], cwd=d)
        except Exception as e:  # a hang ends in the run's timeout
            return snippet, level, None, str(e)
        return snippet, level, p.returncode, p.stdout


def check_snippets(snippets):
    with ThreadPoolExecutor(max_workers=2) as pool:
        for snippet, level, status, out in pool.map(one, [(l, s) for s in snippets for l in (0, 3)]):
            check_true(f"status 0 or 1 at level {level} for {snippet[:40]!r}", status in (0, 1),
                       f"got {status}: {out[-300:] if isinstance(out, bytes) else out}")
