# Writes the damaged-* seeds of the core fuzzer's corpus from its real cores (gcore-*: GDB's gcore
# of QEMU running fixture firmware at snapshot_here; save-core-*: taskview --save-core): cut short
# in the headers, the notes and the memory, and with program header and note sizes made hostile.
#   make-damaged-seeds.py [DIR]   (default: the corpus beside this script)
import os, struct, sys
DIR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
def put(b, at, fmt, v):
    b = bytearray(b); struct.pack_into(fmt, b, at, v); return bytes(b)
for name in ("gcore-cm3-v11-states", "save-core-cm3-v11-states"):
    core = open(os.path.join(DIR, name), "rb").read()
    phoff, = struct.unpack_from("<I", core, 28)
    notes_at, notes_size = struct.unpack_from("<II", core, phoff + 4)[0], struct.unpack_from("<I", core, phoff + 16)[0]
    seeds = {
        "cut-header": core[:40],
        "cut-phdrs": core[:phoff + 40],
        "cut-notes": core[:notes_at + notes_size // 2] if notes_at < 0x1000 else core[:notes_at + 20],
        "cut-memory": core[:len(core) * 2 // 3],
        "phnum-huge": put(core, 44, "<H", 0xFFFF),
        "note-desc-huge": put(core, notes_at + 4, "<I", 0xFFFFFFF0),
        "note-name-huge": put(core, notes_at, "<I", 0x7FFFFFFF),
        "segment-past-4g": put(core, phoff + 32 + 8, "<I", 0xFFFFFF00),
        "segment-aliased": put(core, phoff + 64 + 4, "<I", struct.unpack_from("<I", core, phoff + 32 + 4)[0]),
    }
    for seed, data in seeds.items():
        open(os.path.join(DIR, "damaged-%s-%s" % (seed, name.split("-", 1)[0])), "wb").write(data)
