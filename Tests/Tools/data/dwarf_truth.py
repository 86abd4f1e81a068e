#!/usr/bin/env python3
"""What a program's debug information holds, as other tools read it, for the DWARF reader's tests.

    dwarf_truth.py LLVM_DWARFDUMP READELF ELF OUT.json

The entries come from llvm-dwarfdump's reading of .debug_info, the addresses and sizes of
variables and functions from the symbol table as readelf prints it. Written as JSON:
  "variables": {name: {"addr", "size"}}   file-scope variables with a location
  "functions": {name: addr}               file-scope functions with code, the Thumb bit cleared
  "types": {name: {"size", "members": {name: {"offset", "size"}}}}
                                          struct, union and enum tags and typedef names, members
                                          of unnamed aggregate members among the enclosing ones
"""
import json
import re
import subprocess
import sys

DIE = re.compile(r"^0x([0-9a-f]+):( +)(DW_TAG_\w+|NULL)")
ATTR = re.compile(r"^\s+(DW_AT_\w+)\s+\((.*)\)$")
AGGREGATES = {"DW_TAG_structure_type", "DW_TAG_union_type", "DW_TAG_class_type"}
TAGS = AGGREGATES | {"DW_TAG_enumeration_type"}
FOLLOWED = {"DW_TAG_typedef", "DW_TAG_const_type", "DW_TAG_volatile_type", "DW_TAG_restrict_type",
            "DW_TAG_atomic_type"}
POINTERS = {"DW_TAG_pointer_type", "DW_TAG_reference_type", "DW_TAG_rvalue_reference_type",
            "DW_TAG_ptr_to_member_type"}


class Entry:
    def __init__(self, offset, tag, parent):
        self.offset, self.tag, self.parent = offset, tag, parent
        self.attrs, self.children = {}, []

    def name(self):
        v = self.attrs.get("DW_AT_name")
        return v[1:-1] if v and v.startswith('"') else None

    def number(self, attr):
        v = self.attrs.get(attr)
        if v is None:
            return None
        m = re.match(r"(?:DW_OP_plus_uconst )?(-?0x[0-9a-f]+|-?\d+)$", v)
        return int(m.group(1), 0) if m else None

    def ref(self, attr):
        v = self.attrs.get(attr)
        m = re.match(r"0x([0-9a-f]+)", v or "")
        return int(m.group(1), 16) if m else None

    def flag(self, attr):
        return self.attrs.get(attr) == "true"


def read_entries(dump):
    units, by_offset, stack = [], {}, []
    for line in dump.splitlines():
        m = DIE.match(line)
        if m:
            depth = (len(m.group(2)) - 1) // 2
            del stack[depth:]
            if m.group(3) == "NULL":
                continue
            parent = stack[-1] if stack else None
            e = Entry(int(m.group(1), 16), m.group(3), parent)
            by_offset[e.offset] = e
            (parent.children if parent else units).append(e)
            stack.append(e)
            continue
        m = ATTR.match(line)
        if m and stack:
            stack[-1].attrs.setdefault(m.group(1), m.group(2))
    return units, by_offset


def main():
    dwarfdump, readelf, elf, out = sys.argv[1:5]
    dump = subprocess.run([dwarfdump, "--debug-info", elf], check=True, capture_output=True, text=True).stdout
    units, by_offset = read_entries(dump)
    symbols = {}
    listing = subprocess.run([readelf, "-sW", elf], check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        f = line.split()
        if len(f) == 8 and f[3] in ("OBJECT", "FUNC") and f[6] != "UND":
            symbols.setdefault((f[3], f[7]), (int(f[1], 16), int(f[2])))

    def target(e, attr="DW_AT_type"):
        for _ in range(16):  # the definition a declaration or an instance points to
            if attr in e.attrs:
                return by_offset.get(e.ref(attr))
            link = e.ref("DW_AT_specification") or e.ref("DW_AT_abstract_origin")
            if link is None or link not in by_offset:
                return None
            e = by_offset[link]
        return None

    def size(t, depth=0):
        if t is None or depth > 64:
            return None
        if "DW_AT_byte_size" in t.attrs:
            return t.number("DW_AT_byte_size")
        if t.tag in POINTERS:
            return 4
        if t.tag == "DW_TAG_array_type":
            total, element = 1, size(target(t), depth + 1)
            for s in t.children:
                if s.tag != "DW_TAG_subrange_type":
                    continue
                if "DW_AT_count" in s.attrs:
                    total *= s.number("DW_AT_count")
                elif "DW_AT_upper_bound" in s.attrs:
                    total *= s.number("DW_AT_upper_bound") - (s.number("DW_AT_lower_bound") or 0) + 1
                else:
                    return None
            return None if element is None else total * element
        return size(target(t), depth + 1)

    def peel(t):
        for _ in range(64):
            if t is None or t.tag not in FOLLOWED:
                return t
            t = target(t)
        return None

    def members(aggregate, base, out):
        for m in aggregate.children:
            if m.tag != "DW_TAG_member":
                continue
            if "DW_AT_data_member_location" in m.attrs:
                offset = base + m.number("DW_AT_data_member_location")
            else:
                offset = base + (m.number("DW_AT_data_bit_offset") or 0) // 8
            t = target(m)
            if m.name() is None:
                inner = peel(t)
                if inner is not None and inner.tag in AGGREGATES:
                    members(inner, offset, out)
                continue
            out.setdefault(m.name(), {"offset": offset, "size": size(t) or 0})
        return out

    def describe(t, own_size):
        info = {"size": own_size or 0, "members": {}}
        if t.tag in AGGREGATES:
            info["members"] = members(t, 0, {})
        return info

    truth = {"variables": {}, "functions": {}, "types": {}}
    tags, typedefs, declared = {}, {}, {}
    for unit in units:
        for e in unit.children:
            name = e.name() or (by_offset[e.ref("DW_AT_specification")].name()
                                if e.ref("DW_AT_specification") in by_offset else None)
            if name is None:
                continue
            if e.tag == "DW_TAG_variable" and "DW_AT_location" in e.attrs and not e.flag("DW_AT_declaration"):
                if name not in truth["variables"] and ("OBJECT", name) in symbols:
                    addr, length = symbols[("OBJECT", name)]
                    truth["variables"][name] = {"addr": addr, "size": length}
            elif e.tag == "DW_TAG_subprogram" and "DW_AT_low_pc" in e.attrs and not e.flag("DW_AT_declaration"):
                if name not in truth["functions"] and ("FUNC", name) in symbols:
                    truth["functions"][name] = symbols[("FUNC", name)][0] & ~1
            elif e.tag in TAGS and not e.flag("DW_AT_declaration"):
                tags.setdefault(name, describe(e, size(e)))
            elif e.tag == "DW_TAG_typedef" and name not in typedefs and name not in declared:
                t = target(e)
                inner = peel(t)
                if t is None or inner is None:
                    continue
                if inner.tag in AGGREGATES and inner.flag("DW_AT_declaration"):
                    if inner.name():
                        declared[name] = inner.name()
                    continue
                typedefs[name] = describe(inner, size(t))
    truth["types"] = dict(tags)
    for name, info in typedefs.items():
        truth["types"].setdefault(name, info)
    for name, tag in declared.items():
        if tag in tags:
            truth["types"].setdefault(name, tags[tag])
    with open(out, "w") as f:
        json.dump(truth, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
