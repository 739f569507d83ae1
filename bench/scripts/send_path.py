#!/usr/bin/env python3
"""The send path of the real binary, side by side with the previous design.

Runs replay_sender processes against bench/send_probe receivers on 127.0.0.1 and measures
  - CPU per state from /proc/PID/stat (and per thread from /proc/PID/task/*/stat): waiting for
    a TCP client, a TCP client connected after the last pass, UDP after the last pass, and
    paced UDP with 200-byte messages;
  - rate accuracy of paced UDP (200-byte messages): the average-rate error and |gap - ideal
    gap| between consecutive datagrams, timed by the kernel at the receiver (SO_TIMESTAMPNS);
  - top speed (no --mbps) over TCP and UDP, 200-byte and 10240-byte messages.
Variants: the binary of this tree (waits sleep), the same with --busy-poll 1, the previous
design's binary and an intermediate one (each built from a git revision with the same build
type), and this tree's binary run with other floors of the pacing spin margin (the
environment variable REPLAY_SPIN_MARGIN_FLOOR_US). Every repetition runs every
case once, in a shuffled order, so the variants meet the same machine. Prints markdown tables (medians over the repetitions) and
writes every run to <build>/results/send_path.json and the tables to send_path.md.

Usage: bench/scripts/send_path.py [--reps N] [--build-dir build-bench]
       [--baseline-rev REV | --baseline BINARY] [--between-rev REV | --between-rev '']
       [--only timer,idle,paced,top]
"""

import argparse
import json
import os
import random
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The revision before the send path slept when idle: its binary spins in every wait.
DEFAULT_BASELINE_REV = "b460c96"
# The sleeping send path as it first landed, one buffer per system call (before batched
# output): it separates what the waits changed from what batching changed.
DEFAULT_BETWEEN_REV = "af5f292"
MARGINS_US = [20, 100, 200]  # besides the default 50 of the new binary
MARGIN_VARIABLE = "REPLAY_SPIN_MARGIN_FLOOR_US"
SMALL = 200
LARGE = 10240
SMALL_COUNT = 100000  # capture payloads; numbers restart after a pass
LARGE_COUNT = 8192  # 10240-byte chunks (80 MiB)
IDLE_CHUNKS = 100  # the input of the idle states: one pass of 1,024,000 bytes

IDLE_WINDOW_S = 2.0
PACED_WINDOW_S = 2.0
TOP_WINDOW_S = 1.5
WARM_UP_S = 0.3  # after the first arrival (or the state's start) before measuring
PROCESS_LIMIT_S = 20.0


def log(text):
    print(f"send_path: {text}", file=sys.stderr, flush=True)


def run_checked(cmd, **kw):
    log("running " + " ".join(cmd))
    subprocess.run(cmd, check=True, **kw)


# ----------------------------------------------------------------------------- processes

class line_reader:
    """Lines from a child's standard output, read with a deadline."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buffer = b""

    def wait_for(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                text = line.decode(errors="replace")
                if text.startswith(prefix):
                    return text
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no '{prefix}' line within {timeout} s")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    raise EOFError(f"the probe ended before a '{prefix}' line")
                self.buffer += chunk


class probe:
    """A send_probe receiver; ended by its pid."""

    def __init__(self, exe, args):
        self.proc = subprocess.Popen([exe] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = line_reader(self.proc.stdout)

    def wait_for(self, prefix, timeout=10.0):
        return self.lines.wait_for(prefix, timeout)

    def result(self):
        self.proc.stdin.write(b"stop\n")
        self.proc.stdin.flush()
        line = self.wait_for("result ", 30.0)
        self.proc.wait(timeout=10)
        return json.loads(line[len("result "):])

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class sender:
    """A replay_sender process, its output kept in files; ended by its pid."""

    def __init__(self, exe, args, workdir, name, env=None):
        self.out_path = os.path.join(workdir, name + ".out")
        self.err_path = os.path.join(workdir, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([exe] + args, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, env=env)
        self.pid = self.proc.pid

    def check_alive(self):
        if self.proc.poll() is not None:
            with open(self.err_path, errors="replace") as err:
                raise RuntimeError(f"the sender ended with {self.proc.returncode}: {err.read()}")

    def stop(self):
        """SIGTERM as a user's Ctrl-C would; the seconds it took to end."""
        if self.proc.poll() is not None:
            return 0.0
        started = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return time.monotonic() - started

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def stat_ticks(path):
    """(comm, utime + stime) of a /proc/.../stat file."""
    with open(path) as f:
        text = f.read()
    comm = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return comm, int(fields[11]) + int(fields[12])  # fields 14 and 15 of proc(5)


def thread_extra(pid, tid):
    """Run and run-queue wait ns (schedstat), voluntary and forced context switches."""
    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
        run_ns, wait_ns = (int(x) for x in f.read().split()[:2])
    switches = {}
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                name, value = line.split(":")
                switches[name] = int(value)
    return [run_ns, wait_ns, switches.get("voluntary_ctxt_switches", 0),
            switches.get("nonvoluntary_ctxt_switches", 0)]


ROLES = ("main", "poller", "other")


def cpu_sample(pid):
    """(time, process ticks, per thread role: [ticks, run ns, wait ns, vol, nonvol])."""
    now = time.monotonic()
    _, total = stat_ticks(f"/proc/{pid}/stat")
    roles = {r: [0, 0, 0, 0, 0] for r in ROLES}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            comm, ticks = stat_ticks(f"/proc/{pid}/task/{tid}/stat")
            extra = thread_extra(pid, tid)
        except (FileNotFoundError, ProcessLookupError):
            continue
        role = "main" if int(tid) == pid else ("poller" if comm == "poller_thread" else "other")
        for i, v in enumerate([ticks] + extra):
            roles[role][i] += v
    return now, total, roles


def machine_sample():
    """The cpu line of /proc/stat: (busy ticks, steal ticks, all ticks)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    steal = fields[7] if len(fields) > 7 else 0
    return sum(fields) - idle - steal, steal, sum(fields)


def cpu_over(pid, seconds):
    """CPU use of the process over the next `seconds`, in % of one core, per thread too, with
    each thread's wait for a CPU (runnable, not running) and its context switches per second,
    which tell a thread that sleeps from one that the machine holds back."""
    m0 = machine_sample()
    t0, total0, roles0 = cpu_sample(pid)
    time.sleep(seconds)
    t1, total1, roles1 = cpu_sample(pid)
    m1 = machine_sample()
    wall = t1 - t0

    def pct(ticks):
        return ticks / CLK_TCK / wall * 100.0

    out = {"cpu_pct": pct(total1 - total0), "window_s": wall,
           "machine_busy_pct": (m1[0] - m0[0]) / max(1, m1[2] - m0[2]) * 100.0,
           "machine_steal_pct": (m1[1] - m0[1]) / max(1, m1[2] - m0[2]) * 100.0}
    for role in ("main", "poller"):
        a, b = roles0[role], roles1[role]
        out[f"{role}_pct"] = pct(b[0] - a[0])
        out[f"{role}_run_pct"] = (b[1] - a[1]) / 1e9 / wall * 100.0
        out[f"{role}_runqueue_pct"] = (b[2] - a[2]) / 1e9 / wall * 100.0
        out[f"{role}_sleeps_per_s"] = (b[3] - a[3]) / wall
        out[f"{role}_preempted_per_s"] = (b[4] - a[4]) / wall
    return out


def close_all(*children):
    """Ends the senders and probes that were started (None for one that was not)."""
    for child in children:
        if child:
            child.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(pid, port, timeout=10.0):
    """Polls the process's view of /proc/net/tcp until 127.0.0.1:port listens."""
    want = f"0100007F:{port:04X}"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == want and fields[3] == "0A":
                    return
        time.sleep(0.01)
    raise TimeoutError(f"nothing listens on 127.0.0.1:{port} after {timeout} s")


# ----------------------------------------------------------------------------- the cases

class bench:
    def __init__(self, args, variants, workdir):
        self.args = args
        self.variants = variants
        self.workdir = workdir
        self.probe_exe = os.path.join(args.build_dir, "bench", "send_probe")
        self.idle_file = os.path.join(workdir, "idle.bin")
        self.small_capture = os.path.join(workdir, "small.pcap")
        self.large_file = os.path.join(workdir, "large.bin")
        self.count = 0

    def write_inputs(self):
        run_checked([self.probe_exe, "chunks", self.idle_file, str(IDLE_CHUNKS)])
        run_checked([self.probe_exe, "capture", self.small_capture, str(SMALL_COUNT), str(SMALL)])
        run_checked([self.probe_exe, "chunks", self.large_file, str(LARGE_COUNT)])

    def start_sender(self, variant, args):
        exe, extra, env = self.variants[variant]
        self.count += 1
        # The benchmark's own environment never sets the floor for the other variants.
        environment = {k: v for k, v in os.environ.items() if k != MARGIN_VARIABLE}
        environment.update(env)
        return sender(exe, extra + args, self.workdir, f"{self.count:04d}_{variant}",
                      environment)

    def settled_cpu(self, s, window_s):
        """The sender's CPU use over window_s from WARM_UP_S on; it must still run then."""
        time.sleep(WARM_UP_S)
        cpu = cpu_over(s.pid, window_s)
        s.check_alive()
        return cpu

    def timer(self, _variant, period_us):
        return [(f"timer_{period_us}", timer_floor(self.probe_exe, period_us))]

    def idle_tcp(self, variant):
        port = free_port()
        s = self.start_sender(variant, ["--protocol", "tcp", "--ip", "127.0.0.1",
                                        "--port", str(port), "--filepath", self.idle_file])
        p = None
        try:
            wait_listening(s.pid, port)
            waiting = self.settled_cpu(s, IDLE_WINDOW_S)
            p = probe(self.probe_exe, ["tcp", str(port), "--expect", str(IDLE_CHUNKS * LARGE)])
            p.wait_for("complete")
            after = self.settled_cpu(s, IDLE_WINDOW_S)
            stop_s = s.stop()
            p.result()
            return [("tcp_waiting", dict(waiting, stop_s=stop_s)),
                    ("tcp_after_last_pass", dict(after, stop_s=stop_s))]
        finally:
            close_all(s, p)

    def idle_udp(self, variant):
        p = probe(self.probe_exe, ["udp", "--expect", str(IDLE_CHUNKS)])
        s = None
        try:
            port = p.wait_for("port ").split()[1]
            s = self.start_sender(variant, ["--protocol", "udp", "--ip", "127.0.0.1",
                                            "--port", port, "--filepath", self.idle_file])
            p.wait_for("complete")
            after = self.settled_cpu(s, IDLE_WINDOW_S)
            stop_s = s.stop()
            p.result()
            return [("udp_after_last_pass", dict(after, stop_s=stop_s))]
        finally:
            close_all(s, p)

    def paced(self, variant, mbps):
        bps = mbps * 1e6
        p = probe(self.probe_exe, ["udp", "--bps", str(bps), "--skip-ms", str(WARM_UP_S * 1e3),
                                   "--period", str(SMALL_COUNT)])
        s = None
        try:
            port = p.wait_for("port ").split()[1]
            s = self.start_sender(variant, ["--protocol", "udp", "--ip", "127.0.0.1",
                                            "--port", port, "--filetype", "1", "--filter", "udp",
                                            "--filepath", self.small_capture, "--preload", "1",
                                            "--loopback", "0", "--mbps", str(mbps)])
            p.wait_for("first")
            cpu = self.settled_cpu(s, PACED_WINDOW_S)
            result = p.result()
            s.stop()
            return [(f"paced_{mbps}", dict(result, **cpu))]
        finally:
            close_all(s, p)

    def top(self, variant, proto, size):
        if size == SMALL:
            source = ["--filetype", "1", "--filter", "udp", "--filepath", self.small_capture]
            period = SMALL_COUNT
        else:
            source = ["--filepath", self.large_file]
            period = LARGE_COUNT
        common = ["--ip", "127.0.0.1", "--preload", "1", "--loopback", "0"] + source
        p = None
        s = None
        try:
            if proto == "udp":
                p = probe(self.probe_exe, ["udp", "--skip-ms", str(WARM_UP_S * 1e3),
                                           "--period", str(period)])
                port = p.wait_for("port ").split()[1]
                s = self.start_sender(variant, ["--protocol", "udp", "--port", port] + common)
            else:
                port = str(free_port())
                s = self.start_sender(variant, ["--protocol", "tcp", "--port", port] + common)
                wait_listening(s.pid, int(port), timeout=PROCESS_LIMIT_S)
                p = probe(self.probe_exe, ["tcp", port, "--skip-ms", str(WARM_UP_S * 1e3),
                                           "--message-size", str(size)])
            p.wait_for("first", timeout=PROCESS_LIMIT_S)
            cpu = self.settled_cpu(s, TOP_WINDOW_S)
            result = p.result()
            s.stop()
            return [(f"top_{proto}_{size}", dict(result, **cpu))]
        finally:
            close_all(s, p)


def timer_floor(probe_exe, period_us, seconds=1.0):
    """How late a timerfd wakes a thread on this machine, sleeping period_us at a time."""
    count = max(100, int(seconds * 1e6 / period_us))
    out = subprocess.run([probe_exe, "timer", str(period_us), str(count)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out[out.index("{"):])


def cases(selected, variants):
    """Every (group, variant, call arguments) of one repetition."""
    out = []
    main = [v for v in ("new", "busy", "prev") if v in variants]
    timed = main + [v for v in ("between",) if v in variants]
    if "timer" in selected:
        # The sleeps of a 200-byte pacing wait at 10 and 1 Mbit/s (gap minus 50 us).
        for period_us in (110, 1550):
            out.append(("timer", "machine", (period_us,)))
    if "idle" in selected:
        for v in main:
            out.append(("idle_tcp", v, ()))
            out.append(("idle_udp", v, ()))
    if "paced" in selected:
        for mbps in (1, 10, 100):
            for v in timed:
                out.append(("paced", v, (mbps,)))
        # The margin only matters when the gap between messages is longer than it: at
        # 100 Mbit/s (16 us) every variant spins through every wait.
        for mbps in (1, 10):
            for m in MARGINS_US:
                out.append(("paced", f"margin{m}", (mbps,)))
    if "top" in selected:
        for proto in ("tcp", "udp"):
            for size in (SMALL, LARGE):
                for v in timed:
                    out.append(("top", v, (proto, size)))
    return out


# ----------------------------------------------------------------------------- the tables

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, digits=1):
    if v is None:
        return "—"
    if abs(v) >= 10000:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


def ratio(a, b):
    return None if a is None or not b else a / b


def tables(runs, reps, labels):
    by = {}
    for r in runs:
        by.setdefault((r["state"], r["variant"]), []).append(r)

    def pick(state, variant, key):
        return [r.get(key) for r in by.get((state, variant), [])]

    lines = []
    names = {"new": "new, --busy-poll 0", "busy": "new, --busy-poll 1",
             "prev": f"previous ({labels['prev']})"}
    timed = dict(names)
    if "between" in labels:
        timed["between"] = f"{labels['between']} (before batching)"
    lines.append(f"CPU per state, % of one core (process total; main thread / poller thread), "
                 f"median of {reps}:")
    lines.append("")
    lines.append("| state | " + " | ".join(names.values()) + " |")
    lines.append("|---|---|---|---|")
    states = [("tcp_waiting", "waiting for a TCP client"),
              ("tcp_after_last_pass", "TCP client connected, after the last pass"),
              ("udp_after_last_pass", "UDP, after the last pass"),
              ("paced_1", "UDP paced at --mbps 1, 200-byte messages")]
    for state, label in states:
        cells = []
        for v in names:
            total = med(pick(state, v, "cpu_pct"))
            cells.append(f"{fmt(total)} ({fmt(med(pick(state, v, 'main_pct')))} / "
                         f"{fmt(med(pick(state, v, 'poller_pct')))})")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    stops = [r["stop_s"] for r in runs if "stop_s" in r]
    if stops:
        lines.append("")
        lines.append(f"Longest stop (SIGTERM to exit) in the idle states: {max(stops) * 1e3:.0f} ms.")

    lines.append("")
    lines.append(f"Paced UDP, 200-byte messages, kernel receive times; median of {reps} "
                 "(error range over the repetitions in brackets):")
    lines.append("")
    lines.append("| Mbit/s | variant | rate error % (bytes / time) | fitted rate error % | "
                 "gap error p50 µs | gap error p99 µs | p99 of each run µs | "
                 "gap error max µs | CPU % | lost |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|")
    for mbps in (1, 10, 100):
        for v in timed:
            errs = pick(f"paced_{mbps}", v, "rate_err_pct")
            if not errs:
                continue
            state = f"paced_{mbps}"
            lines.append(
                f"| {mbps} | {timed[v]} | {med(errs):+.4f} [{min(errs):+.4f} .. {max(errs):+.4f}] | "
                f"{med(pick(state, v, 'fit_rate_err_pct')):+.4f} | "
                f"{fmt(med(pick(state, v, 'gap_err_p50_us')))} | "
                f"{fmt(med(pick(state, v, 'gap_err_p99_us')))} | "
                f"{', '.join(fmt(x) for x in pick(state, v, 'gap_err_p99_us'))} | "
                f"{fmt(med(pick(state, v, 'gap_err_max_us')))} | "
                f"{fmt(med(pick(state, v, 'cpu_pct')))} | "
                f"{fmt(sum(pick(state, v, 'lost')), 0)} |")

    margins = [("new", 50)] + [(f"margin{m}", m) for m in MARGINS_US]
    if any(by.get(("paced_1", v)) for v, _ in margins[1:]):
        lines.append("")
        lines.append("Floor of the pacing wait's spin margin (the new binary run with "
                     f"{MARGIN_VARIABLE}), paced UDP with 200-byte messages, median of {reps}: "
                     "|gap - ideal gap| p90 and p99 in µs (each run's p99 in brackets) and CPU % "
                     "of one core:")
        lines.append("")
        lines.append("| margin µs | 1 Mbit/s p90 µs | p99 µs | CPU % | 10 Mbit/s p90 µs | "
                     "p99 µs | CPU % |")
        lines.append("|---|---|---|---|---|---|---|")
        for v, m in sorted(margins, key=lambda x: x[1]):
            cells = []
            for mbps in (1, 10):
                state = f"paced_{mbps}"
                p99s = pick(state, v, "gap_err_p99_us")
                cells += [fmt(med(pick(state, v, "gap_err_p90_us"))),
                          f"{fmt(med(p99s))} [{', '.join(fmt(x) for x in p99s)}]",
                          fmt(med(pick(state, v, "cpu_pct")))]
            lines.append(f"| {m} | " + " | ".join(cells) + " |")

    lines.append("")
    lines.append(f"Top speed (no --mbps, preloaded, endless passes), median of {reps}; ratios "
                 "against the previous binary:")
    lines.append("")
    lines.append("| transport | message | variant | messages/s | MB/s | ratio | CPU % | "
                 "poller CPU % | poller µs/message | lost % |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|")
    for proto in ("tcp", "udp"):
        for size in (SMALL, LARGE):
            state = f"top_{proto}_{size}"
            base = med(pick(state, "prev", "msgs_per_s"))
            for v in timed:
                rate = med(pick(state, v, "msgs_per_s"))
                if rate is None:
                    continue
                lost = med(pick(state, v, "lost_pct")) if proto == "udp" else None
                per_msg = [r["poller_pct"] / 100.0 / r["msgs_per_s"] * 1e6
                           for r in by.get((state, v), []) if r["msgs_per_s"] > 0]
                lines.append(
                    f"| {proto.upper()} | {size} B | {timed[v]} | {fmt(rate, 0)} | "
                    f"{fmt(med(pick(state, v, 'MB_per_s')))} | {fmt(ratio(rate, base), 2)} | "
                    f"{fmt(med(pick(state, v, 'cpu_pct')))} | "
                    f"{fmt(med(pick(state, v, 'poller_pct')))} | {fmt(med(per_msg), 2)} | "
                    f"{'—' if lost is None else f'{lost:.3f}'} |")
    timers = [(p, by.get((f"timer_{p}", "machine"), [])) for p in (110, 1550)]
    if any(t for _, t in timers):
        lines.append("")
        lines.append("Timer wake-up lateness on this machine (a timerfd with absolute deadlines, "
                     f"median of {reps} runs of 1 s), the floor of any wait that sleeps:")
        lines.append("")
        lines.append("| sleep µs | p50 µs | p90 µs | p99 µs | p99.9 µs | max µs |")
        lines.append("|---|---|---|---|---|---|")
        for period, runs_ in timers:
            if runs_:
                lines.append(f"| {period} | " + " | ".join(
                    fmt(med([r[k] for r in runs_])) for k in
                    ("late_p50_us", "late_p90_us", "late_p99_us", "late_p999_us",
                     "late_max_us")) + " |")
    machine = [r for r in runs if "machine_busy_pct" in r]
    if machine:
        lines.append("")
        lines.append(f"Machine during the measured windows: CPUs busy {fmt(med([r['machine_busy_pct'] for r in machine]))} % "
                     f"(median), stolen by the host {fmt(med([r['machine_steal_pct'] for r in machine]))} % "
                     f"(median, max {fmt(max(r['machine_steal_pct'] for r in machine))} %).")
    return "\n".join(lines)


# ----------------------------------------------------------------------------- builds

def build_tree(build_dir):
    log(f"building {build_dir}/ (Release, REPLAY_BENCH=ON)")
    run_checked(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DREPLAY_BENCH=ON", "-DREPLAY_TESTS=OFF"], stdout=subprocess.DEVNULL)
    targets = ["replay_sender", "send_probe"]
    run_checked(["cmake", "--build", build_dir, "-j", str(os.cpu_count()), "--target"] + targets,
                stdout=subprocess.DEVNULL)


def build_revision(build_dir, rev):
    """The binary of `rev`, built like the new one; its sources come from git archive."""
    commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", rev], check=True,
                            capture_output=True, text=True).stdout.strip()
    root = os.path.join(build_dir, f"revision-{commit}")
    exe = os.path.join(root, "build", "replay_sender")
    if os.path.exists(exe):
        return exe, commit
    src = os.path.join(root, "src")
    os.makedirs(src, exist_ok=True)
    log(f"building revision {commit} in {root}/")
    archive = subprocess.Popen(["git", "-C", REPO, "archive", commit], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", src], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise RuntimeError(f"git archive {commit} failed")
    run_checked(["cmake", "-S", src, "-B", os.path.join(root, "build"),
                 "-DCMAKE_BUILD_TYPE=Release", "-DREPLAY_TESTS=OFF"], stdout=subprocess.DEVNULL)
    run_checked(["cmake", "--build", os.path.join(root, "build"), "-j", str(os.cpu_count()),
                 "--target", "replay_sender"], stdout=subprocess.DEVNULL)
    return exe, commit


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    parser.add_argument("--baseline-rev", default=DEFAULT_BASELINE_REV)
    parser.add_argument("--baseline", help="a replay_sender binary to compare with instead")
    parser.add_argument("--between-rev", default=DEFAULT_BETWEEN_REV,
                        help="a revision shown beside the others in the paced and top-speed "
                             "runs; empty for none")
    parser.add_argument("--only", default="timer,idle,paced,top")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build_tree(args.build_dir)
    if args.baseline:
        baseline, baseline_name = os.path.abspath(args.baseline), args.baseline
    else:
        baseline, baseline_name = build_revision(args.build_dir, args.baseline_rev)
    new = os.path.join(args.build_dir, "replay_sender")
    variants = {
        "new": (new, [], {}),
        "busy": (new, ["--busy-poll", "1"], {}),
        "prev": (baseline, [], {}),
    }
    labels = {"prev": baseline_name}
    if args.between_rev:
        between, labels["between"] = build_revision(args.build_dir, args.between_rev)
        variants["between"] = (between, [], {})
    for m in MARGINS_US:
        variants[f"margin{m}"] = (new, [], {MARGIN_VARIABLE: str(m)})
    for exe, _, _ in variants.values():
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"send_path: {exe} is missing; build without --no-build")

    selected = set(args.only.split(","))
    started = time.monotonic()
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    runs = []
    with tempfile.TemporaryDirectory(prefix="send_path.") as workdir:
        b = bench(args, variants, workdir)
        b.write_inputs()
        rng = random.Random(args.seed)
        for rep in range(args.reps):
            todo = cases(selected, variants)
            rng.shuffle(todo)
            log(f"repetition {rep + 1} of {args.reps}: {len(todo)} runs")
            for group, variant, params in todo:
                for state, result in getattr(b, group)(variant, *params):
                    runs.append(dict(result, state=state, variant=variant, rep=rep))
    with open("/proc/loadavg") as f:
        load_after = f.read().split()[:3]
    elapsed = time.monotonic() - started

    text = tables(runs, args.reps, labels)
    header = (f"Revisions: " + ", ".join(f"{k} {v}" for k, v in labels.items()) +
              f". {args.reps} repetitions in {elapsed:.0f} s; "
              f"load average {' '.join(load_before)} before, {' '.join(load_after)} after.")
    print(header + "\n\n" + text)
    results = os.path.join(args.build_dir, "results")
    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, "send_path.json"), "w") as f:
        json.dump({"labels": labels, "reps": args.reps, "elapsed_s": elapsed,
                   "load_before": load_before, "load_after": load_after, "runs": runs}, f,
                  indent=1)
    with open(os.path.join(results, "send_path.md"), "w") as f:
        f.write(header + "\n\n" + text + "\n")


if __name__ == "__main__":
    main()
