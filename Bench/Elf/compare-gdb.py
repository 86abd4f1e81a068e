#!/usr/bin/env python3
"""Loading a program's debug information: taskview against gdb-multiarch -batch, by wall time and
peak resident memory (/usr/bin/time -v), the median of RUNS runs each.

    Bench/Elf/compare-gdb.py [BUILD_DIR] [RUNS]    (default: build, 5)

The program is the benchmark's own (BUILD_DIR/Bench/Elf/many-units-5mb.elf: 60 units of 150
structures each). taskview reads it with a RAM dump of zeros and stops where it looks for the
kernel, which the program has not; gdb looks up the last variable.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile


def measure(command, runs):
    times, sizes = [], []
    for _ in range(runs):
        # The command's own exit status does not matter: taskview finds no kernel here.
        done = subprocess.run(["/usr/bin/time", "-v", *command], capture_output=True, text=True)
        wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", done.stderr)
        rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
        if not wall or not rss:
            sys.exit(f"compare-gdb: no figures from {command[0]}:\n{done.stderr}")
        times.append(int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3)))
        sizes.append(int(rss.group(1)) / 1024)
    return statistics.median(times), statistics.median(sizes)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    elf = os.path.join(build, "Bench", "Elf", "many-units-5mb.elf")
    taskview = os.path.join(build, "Tools", "taskview", "taskview")
    for path in (elf, taskview, "/usr/bin/time"):
        if not os.path.exists(path):
            sys.exit(f"compare-gdb: {path} is missing (build fr_elf_bench and taskview)")
    sections = subprocess.run(["readelf", "-SW", elf], capture_output=True, text=True, check=True).stdout
    debug = sum(int(m.group(1), 16) for m in re.finditer(r"\] \.debug_\w+\s+\w+\s+\w+\s+\w+\s+(\w+)", sections))
    print(f"program: {elf} ({os.path.getsize(elf)} bytes, {debug} bytes of .debug_* sections)")
    with tempfile.NamedTemporaryFile(suffix=".bin") as ram:
        ram.write(bytes(65536))
        ram.flush()
        rows = [
            ("taskview ELF --memory 0x20000000:RAM", [taskview, elf, "--memory", f"0x20000000:{ram.name}"]),
            ("gdb-multiarch -batch -ex 'info address v59_149'",
             ["gdb-multiarch", "-batch", "-ex", "info address v59_149", elf]),
        ]
        print(f"{'':50} {'time s':>8} {'peak MB':>8}")
        for name, command in rows:
            t, m = measure(command, runs)
            print(f"{name:50} {t:8.2f} {m:8.1f}")


if __name__ == "__main__":
    main()
