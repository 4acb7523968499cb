"""bench/run --parallel: kiv on 1, 2, 4, 8 and every thread beside parallel peers.

Cases (--cases, default all of them):
  one      kiv a of one file (every corpus file concatenated, the tree's files too) against
           pigz -6 -pN, zstd -3 -TN and tar -cf (plain tar, the floor of reading and writing);
  files    the same for the corpus files (the tree-pystdlib directory left out);
  small    kiv a of 10,000, 20,000 and 100,000 files of 3,072 bytes (--small), microseconds a file
           and speed-up over one thread, tar -cf beside;
  rebuild  kiv d of one member of the archive of the 100,000 small files, against cp + sync;
  dec-one  kiv t and kiv x of the one-member archive of the one file, against pigz -dc -pN,
           libdeflate-gunzip -c, zstd -d -TN (of that file) and tar -xf (of a tar of it);
  dec-small the same for the archive of the 20,000 small files (the peers on a tar of them).

kiv runs with KIV_THREADS=N, the peers with their own thread option; a peer without one runs once a
round and stands beside every thread count.  Every command of a case runs once in each of --rounds
rounds, in turn, so that a slow moment of the machine falls on all of them alike; a cell shows the
minimum and median wall seconds and the largest peak resident set (KiB, /usr/bin/time -v).
"peer/kiv" is the peer's minimum over kiv's at that thread count (above 1: kiv is faster); "xT1" is
kiv's speed-up over its own one-thread run.  Every kiv run's output is compared: the archives that
a, d write and the trees that x extracts must be the same bytes at every thread count (and x must
give back the input); the exit status is 1 where they do not.  The inputs are made once and kept in
a cache folder (--cache; about 0.5 GB with the 100,000 small files).  A run of every case takes
about 50 s a round on 15 cores; --cases, --threads, --rounds and --small make it shorter.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from collections import namedtuple

from measure import run

CASES = ("one", "files", "small", "rebuild", "dec-one", "dec-small")
SMALL_SIZE = 3072
DEFAULT_SMALL = (10000, 20000, 100000)
REBUILD_COUNT = 100000
DECODE_COUNT = 20000

Timing = namedtuple("Timing", "min med peak")


def add_arguments(ap):
    g = ap.add_argument_group("--parallel (the thread-count table)")
    g.add_argument("--parallel", action="store_true", help="only the thread-count table against parallel peers")
    g.add_argument("--cases", default=",".join(CASES), help=f"comma list of {', '.join(CASES)}")
    g.add_argument("--threads", default="1,2,4,8,all", help="comma list of thread counts; all = every core")
    g.add_argument("--rounds", type=int, default=5, help="interleaved rounds a command (default 5)")
    g.add_argument("--small", default=",".join(map(str, DEFAULT_SMALL)), help="counts of small files")
    g.add_argument("--cache", help="folder for the inputs made once (default: kiv-bench-cache in the temp dir)")


class Job:
    """One command of a case, run once a round: before() sets up (untimed), after() checks."""

    def __init__(self, key, argv, cwd, env=None, out=None, before=None, after=None):
        self.key, self.argv, self.cwd, self.env = key, argv, cwd, env
        self.out, self.before, self.after = out, before, after


def measure_rounds(jobs, rounds):
    times = {j.key: [] for j in jobs}
    peaks = dict.fromkeys(times, 0)
    for _ in range(rounds):
        for j in jobs:
            if j.before:
                j.before()
            out = open(j.out, "wb") if j.out else subprocess.DEVNULL
            try:
                t, rss, _ = run(j.argv, j.cwd, stdout=out, env=j.env, ok=(0,))
            finally:
                if j.out:
                    out.close()
            if j.after:
                j.after()
            times[j.key].append(t)
            peaks[j.key] = max(peaks[j.key], rss)
    result = {}
    for key, ts in times.items():
        ts.sort()
        result[key] = Timing(ts[0], ts[len(ts) // 2], peaks[key])
    return result


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def tree_digest(top):
    """The names below top and their bytes, in one digest."""
    h = hashlib.sha256()
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            h.update(os.path.relpath(path, top).encode() + b"\0" + file_digest(path).encode() + b"\n")
    return h.hexdigest()


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def fresh_dir(path):
    remove(path)
    os.mkdir(path)


class Inputs:
    """The inputs of the cases, made on first use and kept in the cache folder between runs."""

    def __init__(self, corpus, names, cache):
        self.corpus, self.names = corpus, names
        self.files = [n for n in names if os.path.isfile(os.path.join(corpus, n))]
        # The cache is keyed by the corpus' names and sizes, so a changed corpus makes new inputs.
        key = hashlib.sha256(repr([(n, tree_bytes(os.path.join(corpus, n))) for n in names]).encode())
        self.dir = os.path.join(cache, key.hexdigest()[:12])
        os.makedirs(self.dir, exist_ok=True)

    def made(self, name, make):
        """The cached path name, made by make(path) under a temporary name first."""
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            part = path + ".part"
            remove(part)
            print(f"  making {path}", file=sys.stderr)
            make(part)
            os.rename(part, path)
        return path

    def one_dir(self):
        """A folder holding concatenated.bin: every corpus file, the tree's too, one after another."""
        def make(part):
            os.mkdir(part)
            with open(os.path.join(part, "concatenated.bin"), "wb") as out:
                for n in self.names:
                    for f in files_of(os.path.join(self.corpus, n)):
                        with open(f, "rb") as src:
                            shutil.copyfileobj(src, out)
        return self.made("one", make)

    def small_dir(self, count):
        """One folder of count files of SMALL_SIZE bytes, cut from the concatenated corpus in turn."""
        def make(part):
            with open(os.path.join(self.one_dir(), "concatenated.bin"), "rb") as f:
                data = f.read()
            os.mkdir(part)
            span = len(data) - SMALL_SIZE
            for i in range(count):
                at = i * SMALL_SIZE % span
                with open(os.path.join(part, f"f{i:06d}"), "wb") as out:
                    out.write(data[at:at + SMALL_SIZE])
        return self.made(f"small-{count}", make)


def tree_bytes(path):
    return sum(os.path.getsize(f) for f in files_of(path))


def files_of(src):
    if not os.path.isdir(src):
        return [src]
    return sorted(os.path.join(root, f) for root, _, names in os.walk(src) for f in names)


class Bench:
    def __init__(self, kiv, inputs, work, counts, rounds):
        self.kiv, self.inputs, self.work, self.counts, self.rounds = kiv, inputs, work, counts, rounds
        self.cores = len(os.sched_getaffinity(0))
        self.results = {}  # (case, key) -> Timing, for the targets
        self.failures = 0  # tables whose outputs differ between thread counts
        self.has = {p: shutil.which(p) is not None for p in ("pigz", "zstd", "libdeflate-gunzip")}

    def env(self, n):
        return dict(os.environ, KIV_THREADS=str(n))

    def path(self, name):
        return os.path.join(self.work, name)

    def kiv_jobs(self, op, argv, cwd, out_path, digest, fresh, seen):
        """kiv at every thread count; after each run the digest of out_path joins seen."""
        return [Job(f"{op}{n}", argv, cwd, env=self.env(n), before=lambda: fresh(out_path),
                    after=lambda: seen.add(digest(out_path))) for n in self.counts]

    def compress_jobs(self, cwd, members, seen):
        arc = self.path("a.kvz")
        jobs = self.kiv_jobs("a", [self.kiv, "aq", arc] + members, cwd, arc, file_digest, remove, seen)
        if self.has["pigz"]:
            jobs += [Job(f"pigz{n}", ["pigz", "-6", f"-p{n}", "-f", "-c"] + members, cwd, out=self.path("peer.gz"))
                     for n in self.counts]
        if self.has["zstd"]:
            jobs += [Job(f"zstd{n}", ["zstd", "-3", f"-T{n}", "-q", "-c"] + members, cwd, out=self.path("peer.zst"))
                     for n in self.counts]
        return jobs + [Job("tar", ["tar", "-cf", self.path("peer.tar")] + members, cwd)]

    def compress_table(self, case, title, cwd, members):
        seen = set()
        res = self.measure(case, self.compress_jobs(cwd, members, seen))
        peers = [("pigz -6 -pN", "pigz{n}", "a{n}"), ("zstd -3 -TN", "zstd{n}", "a{n}"), ("tar -cf", "tar", "a{n}")]
        self.print_table(f"{title}; archives {same(seen)} across thread counts", res, [("kiv a", "a{n}")], peers)

    def measure(self, case, jobs):
        res = measure_rounds(jobs, self.rounds)
        self.results.update({(case, k): v for k, v in res.items()})
        print(f"  measured {case}", file=sys.stderr)
        return res

    def case_one(self):
        one = self.inputs.one_dir()
        size = os.path.getsize(os.path.join(one, "concatenated.bin"))
        self.compress_table("one", f"kiv a, one file of {size} bytes", one, ["concatenated.bin"])

    def case_files(self):
        files = self.inputs.files
        size = sum(os.path.getsize(os.path.join(self.inputs.corpus, f)) for f in files)
        self.compress_table("files", f"kiv a, the {len(files)} corpus files, {size} bytes", self.inputs.corpus, files)

    def case_small(self, count):
        top = self.inputs.small_dir(count)
        seen = set()
        arc = self.path("a.kvz")
        jobs = self.kiv_jobs("a", [self.kiv, "aq", arc, os.path.basename(top)], os.path.dirname(top),
                             arc, file_digest, remove, seen)
        jobs.append(Job("tar", ["tar", "-cf", self.path("peer.tar"), os.path.basename(top)], os.path.dirname(top)))
        res = self.measure(f"small{count}", jobs)
        self.print_table(f"kiv a, {count} files of {SMALL_SIZE} bytes; archives {same(seen)} across thread counts",
                         res, [("kiv a", "a{n}")], [("tar -cf", "tar", "a{n}")], per_file=count)

    def archive_of(self, top):
        """A kiv archive of top, made once a run on every thread (not timed)."""
        arc = self.path(os.path.basename(top) + ".kvz")
        if not os.path.exists(arc):
            run([self.kiv, "aq", arc, os.path.basename(top)], os.path.dirname(top), ok=(0,))
        return arc

    def case_rebuild(self):
        top = self.inputs.small_dir(REBUILD_COUNT)
        source = self.archive_of(top)
        member = f"f{REBUILD_COUNT // 2:06d}"
        arc, copy = self.path("d.kvz"), self.path("copy.kvz")
        seen = set()

        def fresh_copy(path):
            shutil.copyfile(source, path)
            os.sync()  # so that the sync of the peer flushes only what it wrote itself

        jobs = self.kiv_jobs("d", [self.kiv, "dq", arc, member], self.work, arc, file_digest, fresh_copy, seen)
        jobs.append(Job("cp", ["sh", "-c", 'cp "$0" "$1" && sync', source, copy], self.work,
                        before=lambda: remove(copy) or os.sync()))
        res = self.measure("rebuild", jobs)
        self.print_table(f"kiv d of one member of a {os.path.getsize(source)}-byte archive of {REBUILD_COUNT}"
                         f" members; results {same(seen)} across thread counts", res,
                         [("kiv d", "d{n}")], [("cp + sync", "cp", "d{n}")])

    def decode_table(self, case, title, top, arc):
        """kiv t and x of arc (made of the files in top) beside the peers on one stream of the same bytes."""
        tar = self.path("tree.tar")
        subprocess.run(["tar", "-cf", tar, "-C", os.path.dirname(top), os.path.basename(top)], check=True)
        names = os.listdir(top)
        plain = os.path.join(top, names[0]) if len(names) == 1 else tar
        jobs = [Job(f"t{n}", [self.kiv, "tq", arc], self.work, env=self.env(n)) for n in self.counts]
        out, trees = self.path("x"), set()
        jobs += self.kiv_jobs("x", [self.kiv, "xq", arc], out, out, tree_digest, fresh_dir, trees)
        gz, zst, peers = self.path("plain.gz"), self.path("plain.zst"), []
        with open(gz, "wb") as f:
            run(["pigz" if self.has["pigz"] else "gzip", "-6", "-c", plain], self.work, stdout=f, ok=(0,))
        if self.has["pigz"]:
            jobs += [Job(f"pigz{n}", ["pigz", "-dc", f"-p{n}", gz], self.work) for n in self.counts]
            peers.append(("pigz -dc -pN", "pigz{n}", "t{n}"))
        if self.has["libdeflate-gunzip"]:
            jobs.append(Job("libdeflate", ["libdeflate-gunzip", "-c", gz], self.work))
            peers.append(("libdeflate-gunzip -c", "libdeflate", "t{n}"))
        if self.has["zstd"]:
            with open(zst, "wb") as f:
                run(["zstd", "-3", "-q", "-c", plain], self.work, stdout=f, ok=(0,))
            jobs += [Job(f"zstd{n}", ["zstd", "-d", f"-T{n}", "-q", "-c", zst], self.work) for n in self.counts]
            peers.append(("zstd -d -TN", "zstd{n}", "t{n}"))
        tar_out = self.path("tar-x")
        jobs.append(Job("tar", ["tar", "-xf", tar], tar_out, before=lambda: fresh_dir(tar_out)))
        peers.append(("tar -xf", "tar", "x{n}"))
        res = self.measure(case, jobs)
        if len(trees) != 1:
            verdict = f"{same(trees)} across thread counts"
        else:
            verdict = "the input at every thread count" if trees == {tree_digest(top)} else "NOT THE INPUT"
        self.print_table(f"{title}; trees extracted: {verdict}", res,
                         [("kiv t", "t{n}"), ("kiv x", "x{n}")], peers)

    def case_dec_one(self):
        one = self.inputs.one_dir()
        self.decode_table("dec-one", "kiv t and x of one member of "
                          f"{os.path.getsize(os.path.join(one, 'concatenated.bin'))} bytes", one, self.archive_of(one))

    def case_dec_small(self):
        top = self.inputs.small_dir(DECODE_COUNT)
        self.decode_table("dec-small", f"kiv t and x of {DECODE_COUNT} files of {SMALL_SIZE} bytes", top,
                          self.archive_of(top))

    def print_table(self, title, res, ours, peers, per_file=None):
        """A row a thread count: kiv's columns (ours: name, key pattern) and each peer's with its ratio
        to the kiv column it is set against (peers: name, key pattern, kiv key pattern)."""
        print(title)
        self.failures += failed(title)
        head = ["threads"]
        for name, _ in ours:
            head += [name, "KiB", f"xT{self.counts[0]}"] + (["us/file"] if per_file else [])
        peers = [p for p in peers if p[1].format(n=self.counts[0]) in res]  # the peers installed
        for name, _, _ in peers:
            head += [name, "KiB", "/kiv"]
        rows = [head]
        for n in self.counts:
            row = [str(n)]
            for _, key in ours:
                t, t1 = res[key.format(n=n)], res[key.format(n=self.counts[0])]
                row += [f"{t.min:.3f}/{t.med:.3f}", str(t.peak), f"{t1.min / t.min:.2f}"]
                if per_file:
                    row.append(f"{t.min / per_file * 1e6:.1f}")
            for _, key, against in peers:
                t, k = res[key.format(n=n)], res[against.format(n=n)]
                fixed = "{n}" not in key
                shown = not fixed or n == self.counts[0]
                row += [f"{t.min:.3f}/{t.med:.3f}" if shown else "", str(t.peak) if shown else "",
                        f"{t.min / k.min:.2f}"]
            rows.append(row)
        widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
        for r in rows:
            print("  " + "  ".join(c.rjust(w) for c, w in zip(r, widths)).rstrip())
        print()

    def target_lines(self):
        """The targets whose figures were measured: (what, value, wanted, met)."""
        r, c, out = self.results, self.cores, []
        two = 2 if 2 in self.counts else None
        first = self.counts[0]

        def ratio(what, a, b, wanted, at_least=True):
            if a in r and b in r:
                v = r[a].min / r[b].min
                out.append((what, f"{v:.2f}", (">= " if at_least else "<= ") + str(wanted),
                            v >= wanted if at_least else v <= wanted))

        def peak(what, keys, limit):
            keys = [k for k in keys if k in r]
            if keys:
                top = max(keys, key=lambda k: r[k].peak)
                v = r[top].peak
                out.append((f"{what} (largest: kiv {top[1][0]} of {top[0]})", f"{v} KiB", f"< {limit} KiB", v < limit))

        for case, label in (("one", "one file"), ("files", "corpus files")):
            ratio(f"{label}: pigz -6 -p{c} / kiv a on {c} threads", (case, f"pigz{c}"), (case, f"a{c}"), 1.2)
        if two and first == 1:
            ratio("one file: kiv a on 1 thread / on 2", ("one", "a1"), ("one", "a2"), 1.8)
        if first == 1:
            ratio(f"{DECODE_COUNT} small files: kiv a on 1 thread / on {c}", (f"small{DECODE_COUNT}", "a1"),
                  (f"small{DECODE_COUNT}", f"a{c}"), 5)
        small = sorted(int(case[5:]) for case, key in r if case.startswith("small") and key == f"a{c}")
        if len(small) > 1:
            lo, hi = small[0], small[-1]
            v = r[(f"small{hi}", f"a{c}")].min / hi / (r[(f"small{lo}", f"a{c}")].min / lo)
            out.append((f"small files on {c} threads: us a file at {hi} / at {lo}", f"{v:.2f}", "0.8 to 1.2",
                        0.8 <= v <= 1.2))
        ratio(f"kiv d on {c} threads / cp + sync", ("rebuild", f"d{c}"), ("rebuild", "cp"), 1.5, at_least=False)
        if first == 1:
            ratio(f"one member: kiv t on 1 thread / on {c}", ("dec-one", "t1"), ("dec-one", f"t{c}"), 3)
            if two:
                ratio("one member: kiv t on 1 thread / on 2", ("dec-one", "t1"), ("dec-one", "t2"), 1.6)
            ratio("one member: libdeflate-gunzip / kiv t on 1 thread", ("dec-one", "libdeflate"), ("dec-one", "t1"), 1)
        ratio(f"{DECODE_COUNT} small files: tar -xf / kiv x on {c} threads", ("dec-small", "tar"),
              ("dec-small", f"x{c}"), 1)
        cases = ("one", "files", "dec-one") + tuple(f"small{n}" for n in small)
        if first == 1:
            peak("peak of kiv a and t on 1 thread", [(k, op + "1") for k in cases for op in "at"], 2048)
        peak(f"peak of kiv a and t on {c} threads", [(k, op + str(c)) for k in cases for op in "at"], 2048 + 2048 * c)
        return out

    def print_targets(self):
        lines = self.target_lines()
        if not lines:
            return
        print(f"targets (minimum times, {self.cores} cores):")
        width = max(len(w) for w, _, _, _ in lines)
        for what, value, wanted, met in lines:
            print(f"  {what:{width}}  {value:>10}  (target {wanted}): {'met' if met else 'NOT met'}")


def same(digests):
    return "identical" if len(digests) == 1 else f"DIFFER ({len(digests)} kinds)"


def failed(title):
    return "DIFFER" in title or "NOT THE INPUT" in title


def thread_counts(listed, cores):
    counts = set()
    for word in listed.split(","):
        n = cores if word.strip() == "all" else int(word)
        if not 1 <= n <= cores:
            sys.exit(f"--threads: {word} is not between 1 and the {cores} cores")
        counts.add(n)
    return sorted(counts)


def main(args, kiv, names):
    cores = len(os.sched_getaffinity(0))
    counts = thread_counts(args.threads, cores)
    cases = [c.strip() for c in args.cases.split(",")]
    unknown = [c for c in cases if c not in CASES]
    if unknown:
        sys.exit(f"--cases: unknown {', '.join(unknown)} (known: {', '.join(CASES)})")
    small = [int(n) for n in args.small.split(",")]
    cache = args.cache or os.path.join(tempfile.gettempdir(), "kiv-bench-cache")
    inputs = Inputs(args.corpus, names, cache)
    print(f"cores: {cores} (os.sched_getaffinity); threads {', '.join(map(str, counts))}; {args.rounds} interleaved"
          f" rounds; kiv {kiv}")
    print("a program's cells: min/median wall seconds of the rounds, and the peak resident set (KiB);"
          f" xT{counts[0]}: kiv's speed-up over its run on {counts[0]} thread(s);"
          " /kiv: the peer's minimum over kiv's (above 1: kiv is faster)")
    print()
    with tempfile.TemporaryDirectory(prefix="kiv-bench-") as work:
        bench = Bench(kiv, inputs, work, counts, args.rounds)
        for case in CASES:
            if case not in cases:
                continue
            if case == "small":
                for n in small:
                    bench.case_small(n)
            else:
                getattr(bench, "case_" + case.replace("-", "_"))()
            sys.stdout.flush()
        bench.print_targets()
    if bench.failures:
        print(f"{bench.failures} case(s) wrote different bytes at different thread counts")
    return 1 if bench.failures else 0
