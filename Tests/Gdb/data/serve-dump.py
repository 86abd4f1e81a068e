# Loaded into gdb-multiarch by the --serve tests: "dump-threads" prints one JSON line (after the
# marker "THREADS-JSON ") with every thread GDB knows: its number, name, thread ID, whether it is
# GDB's current thread, its core registers (null where unavailable: xpsr on ARM7 to ARM10, cpsr on
# Cortex-M) and its backtrace.
import json

import gdb

REGISTERS = ["r%d" % n for n in range(13)] + ["sp", "lr", "pc", "xpsr", "cpsr"]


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
            values[name] = None
    return values


class DumpThreads(gdb.Command):
    def __init__(self):
        super().__init__("dump-threads", gdb.COMMAND_USER)

    def invoke(self, argument, from_tty):
        current = gdb.selected_thread()
        threads = []
        for thread in sorted(gdb.selected_inferior().threads(), key=lambda t: t.num):
            thread.switch()
            threads.append({
                "num": thread.num,
                "name": thread.name,
                "id": thread.ptid[1] or thread.ptid[2],
                "current": current is not None and thread.num == current.num,
                "registers": registers_of(),
                "frames": frames_of(),
            })
        if current is not None:
            current.switch()
        print("THREADS-JSON " + json.dumps(threads))


DumpThreads()
