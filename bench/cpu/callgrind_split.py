#!/usr/bin/env python3
"""Instruction counts of callgrind output files, split by library.

  callgrind_split.py split FULL EMPTY COUNT [FN...]
                                                (FULL - EMPTY) / COUNT per part, as a table,
                                                and the calls of each function named (its
                                                whole name) per message
  callgrind_split.py job OUT COUNT FN...        OUT / COUNT per part, and the inclusive
                                                count of each function named (a substring
                                                of its name) per message

A part is a library, except that the C library's malloc/free family, its mem*/str*
routines and its iconv (with the gconv modules) are parts of their own; operator new and
delete count as malloc/free.
"""
import re
import sys
from collections import defaultdict

MALLOC = re.compile(r"(^|[^a-z])(malloc|free|calloc|realloc|cfree|tcache|unlink_chunk|sysmalloc|"
                    r"malloc_consolidate|_int_malloc|_int_free|_int_realloc|operator new|operator delete|"
                    r"alloc_perturb|checked_request2size|arena_get)")
MEMFN = re.compile(r"^_*(mem|str|wmem|wcs)[a-z]*(_|$)|^_*(mem|str)[a-z]+$")


def part_of(obj, fn):
    base = obj.rsplit("/", 1)[-1]
    if MALLOC.search(fn):
        return "malloc/free"
    if base.startswith("libc.so") or base.startswith("libc-"):
        if MEMFN.match(fn):
            return "memcpy and friends"
        if "gconv" in fn or "iconv" in fn:
            return "iconv"
        return "C library, other"
    if "/gconv/" in obj:
        return "iconv"
    if base.startswith("libssl") or base.startswith("libcrypto"):
        return "TLS (OpenSSL)"
    if base.startswith("libstdc++"):
        return "C++ library"
    if base.startswith("ld-linux") or base.startswith("ld-"):
        return "loader"
    if base.startswith("libm.") or base.startswith("libgcc"):
        return "C library, other"
    return "tarvex"


def read(path):
    """Self cost per (object, function), inclusive cost per function, calls per function."""
    names = {"ob": {}, "fn": {}, "cob": {}, "cfn": {}}
    self_cost = defaultdict(int)
    incl = defaultdict(int)
    calls = defaultdict(int)
    obj = fn = callee = ""
    skip_next = False
    for raw in open(path, encoding="utf-8", errors="replace"):
        line = raw.rstrip("\n")
        if not line:
            continue
        c = line[0]
        if c.isdigit() or c in "+-*":
            cost = line.split()
            value = int(cost[1]) if len(cost) > 1 else 0
            if skip_next:
                incl[fn] += value
                skip_next = False
            else:
                self_cost[(obj, fn)] += value
                incl[fn] += value
            continue
        m = re.match(r"^(ob|fn|cob|cfn)=(?:\((\d+)\))?\s*(.*)$", line)
        if m:
            kind, ident, name = m.groups()
            table = names["ob" if kind in ("ob", "cob") else "fn"]
            if ident is not None:
                if name:
                    table[ident] = name
                name = table.get(ident, name)
            if kind == "ob":
                obj = name
            elif kind == "fn":
                fn = name
            elif kind == "cfn":
                callee = name
            continue
        if line.startswith("calls="):
            calls[callee] += int(line[len("calls="):].split()[0])
            skip_next = True
    return self_cost, incl, calls


def by_part(self_cost):
    parts = defaultdict(int)
    for (obj, fn), v in self_cost.items():
        parts[part_of(obj, fn)] += v
    return parts


ORDER = ["tarvex", "malloc/free", "memcpy and friends", "iconv", "C library, other", "C++ library",
         "TLS (OpenSSL)", "loader"]


def table(parts, count):
    total = sum(parts.values())
    print(f"  {'total':<22}{total / count / 1000:>9.1f}K")
    for name in ORDER + sorted(set(parts) - set(ORDER)):
        if name in parts and abs(parts[name]) / count >= 50:
            print(f"    {name:<20}{parts[name] / count / 1000:>9.1f}K")


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "split":
        full, _, full_calls = read(sys.argv[2])
        empty, _, empty_calls = read(sys.argv[3])
        count = int(sys.argv[4])
        parts = by_part(full)
        for k, v in by_part(empty).items():
            parts[k] -= v
        table(parts, count)
        for want in sys.argv[5:]:
            print(f"    {want + ' calls':<32}{(full_calls[want] - empty_calls[want]) / count:>9.2f} per message")
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "job":
        self_cost, incl, _ = read(sys.argv[2])
        count = int(sys.argv[3])
        table(by_part(self_cost), count)
        for want in sys.argv[4:]:
            # The function itself, not a lambda inside it or a longer name that begins alike.
            pattern = r"(^|::)" + re.escape(want) + r"(<[^(]*>)?(\[abi:cxx11\])?\([^{]*$"
            hits = [f for f in incl if re.search(pattern, f)]
            value = sum(incl[f] for f in hits)
            print(f"    {want:<32}{value / count / 1000:>9.1f}K inclusive")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
