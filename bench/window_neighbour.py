#!/usr/bin/env python3
"""What another client of the display costs the interactive program.

Starts a private Xvfb (no window manager), runs the program on it in the
pool mode (--threads 2) and the progressive mode (--threads 0), and plays
another client with a connection of its own, speaking the X11 protocol
directly (ConfigureWindow, SendEvent, and XTEST's FakeInput for a real
Escape):

  resize     seconds from a ConfigureWindow, sent while the image renders,
             to the program's first presentation of the new size, pool
             mode against progressive
  burst      seconds from an Escape, sent once the server has made 1000
             resizes between 1x1 and 600x400, to the program's end
  drag       seconds from an Escape, sent during an edge drag of 60 resizes
             a second, to the program's end
  large      seconds from an Escape, sent a second after a resize to
             32767x32767 (and 65535x65535), to the program's end, and the
             peak resident memory then against a screen-sized window
  flood      seconds from a resize to the last presentation of the finished
             image with and without a flood of synthetic events sent
             meanwhile, and their ratio

Every figure is the median and the spread (min-max) of --runs runs, the two
modes or the two variants alternated so that a change in the machine's load
touches both.

    bench/window_neighbour.py BUILD_DIR [--runs 5] [--samples 16]
                              [--flood 1000000] [--flood-samples 64]
                              [--flood-samples-pool 256] [--only resize,burst,...]
                              [--displays 150-249]
"""
import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_time_to_image import display_range, free_display, stop  # noqa: E402

SCREEN = (1024, 768)
ESCAPE_KEYCODE = 9


def start_xvfb(n):
    xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                             "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(f"/tmp/.X11-unix/X{n}"):
        if xvfb.poll() is not None:
            sys.exit(f"Xvfb :{n} ended with status {xvfb.returncode}")
        time.sleep(0.02)
    return xvfb


class Client:
    """Another client of the display: one connection, requests written as
    the protocol lays them out, no library."""

    def __init__(self, display):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"/tmp/.X11-unix/X{display}")
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self.recv(8)
        if head[0] != 1:
            sys.exit("the X server refused the connection")
        rest = self.recv(struct.unpack_from("<H", head, 6)[0] * 4)
        vendor_len, = struct.unpack_from("<H", rest, 16)
        formats = rest[21]
        screen = 32 + (vendor_len + 3) // 4 * 4 + 8 * formats
        self.root, = struct.unpack_from("<I", rest, screen)
        self.sequence = 0
        self.xtest = self.query_extension(b"XTEST")

    def recv(self, n):
        data = b""
        while len(data) < n:
            got = self.sock.recv(n - len(data))
            if not got:
                sys.exit("the X server closed the connection")
            data += got
        return data

    def request(self, data, count=1):
        """Sends `count` requests, laid out one after the other in `data`."""
        self.sequence += count
        self.sock.sendall(data)

    def query_extension(self, name):
        pad = (4 - len(name) % 4) % 4
        self.request(struct.pack("<BxHHxx", 98, 2 + (len(name) + pad) // 4, len(name)) + name +
                     b"\0" * pad)
        while True:
            record = self.recv(32)
            if record[0] == 1:
                if not record[8]:
                    sys.exit("the X server has no XTEST")
                return record[9]
            if record[0] == 0:
                sys.exit("QueryExtension failed")

    def sync(self):
        """A round trip (GetInputFocus): the server has done every request
        sent before it."""
        self.request(struct.pack("<BxH", 43, 1))
        while True:
            record = self.recv(32)
            if record[0] == 1 and struct.unpack_from("<H", record, 2)[0] == self.sequence & 0xFFFF:
                return

    def resize_bytes(self, window, width, height):
        return struct.pack("<BxHIHxxII", 12, 5, window, 0x4 | 0x8, width, height)

    def resize(self, window, width, height):
        self.request(self.resize_bytes(window, width, height))

    def warp_pointer(self, x, y):
        self.request(struct.pack("<BxHIIhhHHhh", 41, 6, 0, self.root, 0, 0, 0, 0, x, y))

    def key(self, press, keycode):
        self.request(struct.pack("<BBHBBxxIIxxxxxxxxhhxxxxxxxB", self.xtest, 2, 9,
                                 2 if press else 3, keycode, 0, self.root, 0, 0, 0))

    def escape(self):
        self.key(True, ESCAPE_KEYCODE)
        self.key(False, ESCAPE_KEYCODE)

    @staticmethod
    def flood_bytes(window, count):
        """SendEvent of a ClientMessage no protocol knows, `count` times: what
        the program reads and passes over."""
        message = struct.pack("<BBHIII", 33, 32, 0, window, 0x7777, 0) + b"\0" * 16
        one = struct.pack("<BBHII", 25, 0, 11, window, 0) + message
        return one * count

    def close(self):
        self.sock.close()


class Program:
    """The program on the display, its standard error read line by line and
    time-stamped as it comes."""

    def __init__(self, build, threads, samples, env):
        self.process = subprocess.Popen(
            [f"{build}/pathtracer", "--threads", str(threads), "--samples", str(samples)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.window = 0
        for _ in range(500):
            found = subprocess.run(["xdotool", "search", "--name", "^Pathtracer$"], env=env,
                                   capture_output=True, text=True).stdout.split()
            if found:
                self.window = int(found[0])
                break
            time.sleep(0.02)
        if not self.window:
            sys.exit("the window never appeared")

    def read(self):
        for line in self.process.stderr:
            with self.lock:
                self.lines.append((time.monotonic(), line.decode(errors="replace").strip()))

    def wait_for_line(self, text, since, bound=60.0):
        """The time of the first line `text` stamped after `since`."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            with self.lock:
                for stamp, line in self.lines:
                    if stamp >= since and line == text:
                        return stamp
            time.sleep(0.001)
        sys.exit(f"no line '{text}' came")

    def last_line_time(self):
        with self.lock:
            return self.lines[-1][0] if self.lines else 0.0

    def peak_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_idle(self, quiet=1.0):
        """Waits until nothing was printed for `quiet` seconds and no CPU is
        used: the image is complete. Returns the time of the last line."""
        while True:
            time.sleep(0.05)
            last = self.last_line_time()
            if time.monotonic() - last > quiet:
                before = self.cpu_seconds()
                time.sleep(0.2)
                if self.cpu_seconds() == before and self.last_line_time() == last:
                    return last

    def escape_latency(self, client):
        client.escape()
        start = time.monotonic()
        # A blocking wait: with a timeout, Popen.wait polls at growing
        # intervals, which would round the figure up.
        self.process.wait()
        return time.monotonic() - start

    def end(self):
        if self.process.poll() is None:
            stop(self.process)


def cleared(width, height):
    """The line of the first presentation of a freshly cleared canvas."""
    return f"req {height} wr {width * height} sk 0"


def measure_resize(args, env, client, threads):
    # Enough samples that every resize comes while the image is rendered:
    # the pool has workers to stop.
    program = Program(args.build, threads, args.resize_samples, env)
    try:
        client.warp_pointer(10, 10)
        times = []
        for i in range(10):
            w, h = (300, 200) if i % 2 == 0 else (320, 240)
            since = time.monotonic()
            client.resize(program.window, w, h)
            times.append(program.wait_for_line(cleared(w, h), since) - since)
            time.sleep(0.2)
        return statistics.median(times)
    finally:
        program.end()


def measure_burst(args, env, client, threads):
    program = Program(args.build, threads, args.samples, env)
    try:
        client.warp_pointer(10, 10)
        time.sleep(0.3)
        burst = b"".join(client.resize_bytes(program.window, *((1, 1) if i % 2 == 0 else
                                                                 (600, 400)))
                         for i in range(1000))
        client.request(burst, 1000)
        # The server has made the 1000 resizes and sent their reports: what
        # is measured is the program's part, not the server's.
        client.sync()
        return program.escape_latency(client)
    finally:
        program.end()


def measure_drag(args, env, client, threads):
    program = Program(args.build, threads, args.samples, env)
    try:
        client.warp_pointer(10, 10)
        time.sleep(0.3)
        done = threading.Event()
        latency = []

        def escape_later():
            time.sleep(1.5)
            latency.append(program.escape_latency(client))
            done.set()

        escaper = threading.Thread(target=escape_later)
        escaper.start()
        width = 400
        while not done.is_set():
            client.resize(program.window, width, 400)
            width = 400 + (width - 399) % 200
            time.sleep(1 / 60)
        escaper.join()
        return latency[0]
    finally:
        program.end()


def measure_large(args, env, client, threads, size):
    program = Program(args.build, threads, args.samples, env)
    try:
        client.warp_pointer(10, 10)
        client.resize(program.window, *size)
        time.sleep(1.0)
        peak = program.peak_kib()
        return program.escape_latency(client), peak
    finally:
        program.end()


def measure_render(args, env, client, threads, flood):
    samples = args.flood_samples_pool if threads else args.flood_samples
    program = Program(args.build, threads, samples, env)
    try:
        program.wait_idle()
        sender = None
        start = time.monotonic()
        client.resize(program.window, 640, 480)
        if flood:
            data = Client.flood_bytes(program.window, flood)
            sender = threading.Thread(target=client.request, args=(data, flood))
            sender.start()
        last = program.wait_idle()
        if sender:
            sender.join()
        return last - start
    finally:
        program.end()


def row(name, values, unit=""):
    print(f"  {name:44} {statistics.median(values):9.4f}{unit}  "
          f"{min(values):.4f}-{max(values):.4f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--resize-samples", type=int, default=256,
                        help="samples while the resizes are timed (default 256)")
    parser.add_argument("--flood", type=int, default=1_000_000)
    # Enough that the image takes longer than the flood in both modes.
    parser.add_argument("--flood-samples", type=int, default=64,
                        help="samples of the flooded render, progressive mode (default 64)")
    parser.add_argument("--flood-samples-pool", type=int, default=256,
                        help="samples of the flooded render, pool mode (default 256)")
    parser.add_argument("--only", default="resize,burst,drag,large,flood")
    parser.add_argument("--displays", type=display_range, default=range(150, 250),
                        help="display numbers the Xvfb may take, FIRST-LAST (default 150-249)")
    args = parser.parse_args()
    only = set(args.only.split(","))

    n = free_display(args.displays)
    xvfb = start_xvfb(n)
    try:
        env = dict(os.environ, DISPLAY=f":{n}")
        env.pop("XAUTHORITY", None)
        client = Client(n)
        modes = (("pool", 2), ("progressive", 0))
        print(f"{args.runs} runs, --samples {args.samples}, screen {SCREEN[0]}x{SCREEN[1]} "
              f"(median, min-max)")
        if "resize" in only:
            got = {name: [] for name, _ in modes}
            for _ in range(args.runs):
                for name, threads in modes:
                    got[name].append(measure_resize(args, env, client, threads))
            for name, _ in modes:
                row(f"resize to first presentation, {name} s", got[name])
            row("ratio pool/progressive", [p / q for p, q in zip(got["pool"], got["progressive"])])
        for kind, measure in (("burst", measure_burst), ("drag", measure_drag)):
            if kind not in only:
                continue
            got = {name: [] for name, _ in modes}
            for _ in range(args.runs):
                for name, threads in modes:
                    got[name].append(measure(args, env, client, threads))
            for name, _ in modes:
                row(f"Escape after a {kind}, {name} s", got[name])
        if "large" in only:
            for name, threads in modes:
                peaks = {}
                for size in ((SCREEN[0], SCREEN[1]), (32767, 32767), (65535, 65535)):
                    latencies, peak = [], []
                    for _ in range(args.runs):
                        seconds, kib = measure_large(args, env, client, threads, size)
                        latencies.append(seconds)
                        peak.append(kib)
                    peaks[size] = peak
                    row(f"Escape at {size[0]}x{size[1]}, {name} s", latencies)
                    row(f"peak resident at {size[0]}x{size[1]}, {name} KiB", peak)
                for size in ((32767, 32767), (65535, 65535)):
                    row(f"peak {size[0]}x{size[1]} / screen-sized, {name}",
                        [a / b for a, b in zip(peaks[size], peaks[SCREEN])])
        if "flood" in only:
            for name, threads in modes:
                quiet, flooded = [], []
                for _ in range(args.runs):
                    quiet.append(measure_render(args, env, client, threads, 0))
                    flooded.append(measure_render(args, env, client, threads, args.flood))
                samples = args.flood_samples_pool if threads else args.flood_samples
                row(f"640x480 image, {samples} samples, {name} s", quiet)
                row(f"the same under {args.flood} events, {name} s", flooded)
                row(f"ratio flooded/quiet, {name}", [f / q for f, q in zip(flooded, quiet)])
        client.close()
    finally:
        stop(xvfb)


if __name__ == "__main__":
    main()
