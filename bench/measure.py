"""How bench/run times one process: wall time and peak resident set."""
import subprocess
import sys
import tempfile
import time


def run(argv, cwd, stdout=subprocess.DEVNULL, stdin=None, env=None, ok=(0, 2)):
    """Runs one process; returns (seconds, peak RSS in KiB, exit status); ends the benchmark on a
    status outside ok.

    The peak comes from /usr/bin/time -v ("Maximum resident set size"): the rusage of a child
    forked from this interpreter would count the interpreter's own pages."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + argv, cwd=cwd, stdout=stdout,
                              stderr=subprocess.PIPE, stdin=stdin, env=env)
        elapsed = time.perf_counter() - start
        rss = 0
        for line in report.read().splitlines():
            if "Maximum resident set size" in line:
                rss = int(line.split(":")[1])
    if proc.returncode not in ok:
        sys.exit(f"{' '.join(argv)}: status {proc.returncode}\n{proc.stderr.decode(errors='replace')}")
    return elapsed, rss, proc.returncode
