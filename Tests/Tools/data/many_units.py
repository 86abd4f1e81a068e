#!/usr/bin/env python3
"""Builds a program of many compilation units, each with many structures.

    many_units.py [--units N] [--structs N] [--members N] [--jobs N] --cc CC --ld LD --out ELF
                  -- CFLAGS...

writes the C sources into ELF.src/, compiles them with CC and CFLAGS (which include the target)
and links them with LD, an ld.lld, at the entry point start. With -flto in CFLAGS every unit
shares one abbreviation table.

Unit U (u000.c ...) defines, for each K below STRUCTS, struct sU_K with MEMBERS members (at least
8: scalars, an array of arrays, a pointer to itself, an enum, a bit field, an unnamed union and a
named nested struct), its typedef SU_K_t, the variable vU_K and a function fU that reads the
unit's variables. Every unit also has the typedef u32_t and the variable gU, all kept by the
linker (used), so that link-time optimisation keeps them too. start.c holds the entry point.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys


def unit(u, structs, members):
    out = ["typedef unsigned int u32_t;", "typedef volatile u32_t vu32_t;", ""]
    for k in range(structs):
        n = f"{u}_{k}"
        out.append(f"enum e{n} {{ E{n}_A, E{n}_B = {k + 2} }};")
        out.append(f"struct s{n} {{")
        out.append(f"    u32_t a{n};")
        out.append(f"    char name[{k % 13 + 1}];")
        out.append(f"    struct s{n} *next;")
        out.append(f"    enum e{n} mode;")
        out.append("    unsigned flags : 3;")
        out.append("    unsigned level : 5;")
        out.append("    union { short half; vu32_t word; };")
        out.append("    struct { unsigned char low, high; } pair;")
        out.append(f"    const short grid[{k % 3 + 1}][2];")
        for m in range(8, members):
            kind = ("u32_t", "signed char", "unsigned short", "long long", "void *")[m % 5]
            out.append(f"    {kind} m{m};")
        out.append("};")
        out.append(f"typedef struct s{n} S{n}_t;")
        out.append(f"__attribute__((used)) S{n}_t v{n};")
    out.append(f"__attribute__((used)) u32_t g{u}[{u % 7 + 1}];")
    out.append(f"__attribute__((used)) u32_t f{u}(u32_t x) {{")
    out.append("    u32_t sum = x;")
    for k in range(min(structs, 4)):
        out.append(f"    sum += v{u}_{k}.a{u}_{k} + v{u}_{k}.flags;")
    out.append(f"    return sum + g{u}[0];")
    out.append("}")
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    # Unchanged files keep their time, so that make-like tools see nothing to redo.
    if not os.path.exists(path) or open(path).read() != text:
        with open(path, "w") as f:
            f.write(text)


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--units", type=int, default=200)
    args.add_argument("--structs", type=int, default=2)
    args.add_argument("--members", type=int, default=8)
    args.add_argument("--jobs", type=int, default=4)
    args.add_argument("--cc", required=True)
    args.add_argument("--ld", required=True)
    args.add_argument("--out", required=True)
    args.add_argument("cflags", nargs="*")
    a = args.parse_args()
    src = a.out + ".src"
    os.makedirs(src, exist_ok=True)
    sources = []
    for u in range(a.units):
        sources.append(os.path.join(src, f"u{u:03}.c"))
        write_if_changed(sources[-1], unit(u, a.structs, a.members))
    sources.append(os.path.join(src, "start.c"))
    write_if_changed(sources[-1], "__attribute__((used)) void start(void) { for (;;) {} }\n")

    def compile_one(path):
        obj = path[:-2] + ".o"
        subprocess.run([a.cc, *a.cflags, "-c", path, "-o", obj], check=True)
        return obj

    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        objects = list(pool.map(compile_one, sources))
    subprocess.run([a.ld, "-e", "start", "-o", a.out, *objects], check=True)


if __name__ == "__main__":
    main()
