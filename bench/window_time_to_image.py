#!/usr/bin/env python3
"""Time from a window's size to its final image, against the headless renderer.

Starts a private Xvfb, runs the interactive program on it, gives its window a
size with xdotool and waits until the program stops presenting (its last
"req N wr N sk N" line, after which it uses no CPU). Then renders the same
size, samples and threads with pathtracer-render. Prints both times, their
ratio and the CPU time the X server used while the window converged.

    bench/window_time_to_image.py BUILD_DIR [--width 640] [--height 480]
                                  [--samples 64] [--threads 2] [--runs 3]
                                  [--displays 150-249]

The Xvfb takes the first display number of the --displays range that has
neither a socket nor a lock file, and is ended with SIGTERM, so that it
removes both again.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def display_range(text):
    """"FIRST-LAST" (both included) or a single number, within 0-255."""
    first, _, last = text.partition("-")
    try:
        low, high = int(first), int(last or first)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not FIRST-LAST") from None
    if not 0 <= low <= high <= 255:
        raise argparse.ArgumentTypeError(f"'{text}' is not a range within 0-255")
    return range(low, high + 1)


def free_display(numbers):
    for n in numbers:
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    sys.exit(f"no free display number in {numbers.start}-{numbers.stop - 1}")


def start_xvfb(n):
    """An Xvfb on display n, once its socket is there."""
    xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(f"/tmp/.X11-unix/X{n}"):
        if xvfb.poll() is not None:
            sys.exit(f"Xvfb :{n} ended with status {xvfb.returncode}")
        time.sleep(0.02)
    return xvfb


def stop(process):
    """SIGTERM, so that it cleans up after itself, and wait for it; SIGKILL
    only if it is still there after ten seconds."""
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def window_run(build, args, env):
    """Seconds from the resize to the last presentation, and the X server's CPU seconds."""
    log = tempfile.NamedTemporaryFile(prefix="pt-window-", suffix=".log", delete=False)
    program = subprocess.Popen(
        [f"{build}/pathtracer", "--threads", str(args.threads), "--samples", str(args.samples)],
        stdout=subprocess.DEVNULL, stderr=log, env=env)
    try:
        window = ""
        for _ in range(500):
            window = subprocess.run(["xdotool", "search", "--name", "^Pathtracer$"], env=env,
                                    capture_output=True, text=True).stdout.split()
            if window:
                break
            time.sleep(0.02)
        if not window:
            sys.exit("the window never appeared")
        server_cpu = cpu_seconds(env["PT_XVFB_PID"])
        start = time.monotonic()
        subprocess.run(["xdotool", "windowsize", window[0], str(args.width), str(args.height)],
                       env=env, check=True)
        last_size, last_change = 0, start
        while True:
            time.sleep(0.01)
            size = os.path.getsize(log.name)
            now = time.monotonic()
            if size != last_size:
                last_size, last_change = size, now
            elif now - last_change > 1.0 and cpu_idle(program.pid):
                break
        server_cpu = cpu_seconds(env["PT_XVFB_PID"]) - server_cpu
        return last_change - start, server_cpu
    finally:
        stop(program)
        os.unlink(log.name)


def cpu_idle(pid):
    before = cpu_seconds(pid)
    time.sleep(0.2)
    return cpu_seconds(pid) == before


def headless_run(build, args):
    with tempfile.TemporaryDirectory() as d:
        start = time.monotonic()
        subprocess.run([f"{build}/pathtracer-render", "--width", str(args.width), "--height",
                        str(args.height), "--samples", str(args.samples), "--threads",
                        str(args.threads), "--output", f"{d}/image.ppm"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=480)
    parser.add_argument("--samples", type=int, default=64)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--displays", type=display_range, default=range(150, 250),
                        help="display numbers the Xvfb may take, FIRST-LAST (default 150-249)")
    args = parser.parse_args()

    n = free_display(args.displays)
    xvfb = start_xvfb(n)
    try:
        env = dict(os.environ, DISPLAY=f":{n}", PT_XVFB_PID=str(xvfb.pid))
        env.pop("XAUTHORITY", None)
        windows, headless, servers = [], [], []
        # Alternated, so that a change in the machine's load touches both.
        for _ in range(args.runs):
            w, s = window_run(args.build, args, env)
            windows.append(w)
            servers.append(s)
            headless.append(headless_run(args.build, args))
        ratios = [w / h for w, h in zip(windows, headless)]
        print(f"{args.width}x{args.height}, {args.samples} samples, {args.threads} threads, "
              f"{args.runs} runs (median, min-max)")
        for name, values in (("window to final image s", windows), ("headless render s", headless),
                             ("ratio window/headless", ratios), ("X server CPU s", servers)):
            print(f"  {name:24} {statistics.median(values):7.3f}  {min(values):.3f}-{max(values):.3f}")
    finally:
        stop(xvfb)


if __name__ == "__main__":
    main()
