# Loaded into gdb-multiarch by the core tests: "dump-core-threads" prints one JSON line (after the
# marker "CORE-JSON ") with every thread GDB knows, in GDB's order: its LWP number, whether it is
# GDB's current thread, its registers (null where unavailable; the S registers only where the
# target has them) and its backtrace.
import json
import re

import gdb

REGISTERS = ["r%d" % n for n in range(13)] + ["sp", "lr", "pc", "xpsr", "cpsr", "fpscr"]
SINGLES = ["s%d" % n for n in range(32)]


def frames_of(limit=32):
    out = []
    try:
        frame = gdb.newest_frame()
    except gdb.error:
        return out
    while frame is not None and len(out) < limit:
        try:
            out.append({"function": frame.name(), "pc": int(frame.pc())})
        except gdb.error:
            out.append({"function": None, "pc": None})
            break
        try:
            frame = frame.older()
        except gdb.error:
            break
    return out


def registers_of():
    values = {}
    for name in REGISTERS:
        try:
            value = gdb.selected_frame().read_register(name)
            values[name] = None if value.is_optimized_out else int(value) & 0xFFFFFFFF
        except (gdb.error, ValueError):
            pass
    # The S registers are floats: their bits are the "raw" of info registers.
    try:
        text = gdb.execute("info registers " + " ".join(SINGLES), to_string=True)
    except gdb.error:
        text = ""
    for name, raw in re.findall(r"^(s\d+)\s.*\(raw (0x[0-9a-f]+)\)", text, re.M):
        values[name] = int(raw, 16)
    return values


class DumpCoreThreads(gdb.Command):
    def __init__(self):
        super().__init__("dump-core-threads", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        current = gdb.selected_thread()
        threads = []
        for thread in sorted(gdb.selected_inferior().threads(), key=lambda t: t.num):
            thread.switch()
            threads.append({
                "lwp": thread.ptid[1],
                "current": current is not None and thread.num == current.num,
                "registers": registers_of(),
                "frames": frames_of(),
            })
        if current is not None:
            current.switch()
        print("CORE-JSON " + json.dumps(threads))


DumpCoreThreads()
