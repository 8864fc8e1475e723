#!/usr/bin/env python3
"""Compares almanac-search's JSON Lines with its LDIF, entry by entry.

Usage: json_lines_compare.py SEARCH.jsonl SEARCH.ldif

Every line must be one JSON object with the documented keys in the
documented order; strings that are not valid UTF-8, and every value of a
binary attribute, come as {"base64": ...}; the last line is the result.
The entries (DN, attribute names in order, values as bytes) and the
references must equal those of the LDIF. Prints "entries N, references M"
and exits 0 when all holds, else prints what differs and exits 1.
"""
import base64
import json
import sys

ENTRY_KEYS = ["type", "dn", "attributes"]
REFERENCE_KEYS = ["type", "urls"]
RESULT_KEYS = ["type", "code", "description", "matched", "text", "entries", "references"]
BINARY = {"jpegphoto"}


def fail(message):
    print(message)
    sys.exit(1)


def as_bytes(value, where):
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, dict) and list(value) == ["base64"]:
        raw = base64.b64decode(value["base64"], validate=True)
        try:
            raw.decode("utf-8")
            utf8 = True
        except UnicodeDecodeError:
            utf8 = False
        return raw, utf8
    fail(f"{where}: neither a string nor {{\"base64\": ...}}: {value!r}")


def value_bytes(value, where, binary):
    got = as_bytes(value, where)
    if isinstance(got, tuple):
        raw, utf8 = got
        if utf8 and not binary:
            fail(f"{where}: valid UTF-8 written as base64")
        return raw
    if binary:
        fail(f"{where}: a binary value written as a string")
    return got


def read_json(path):
    entries, references, result = [], [], None
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    if lines[-1] != b"":
        fail("the output does not end with a line end")
    for number, line in enumerate(lines[:-1], 1):
        if result is not None:
            fail(f"line {number}: something after the result object")
        obj = json.loads(line.decode("utf-8"))
        kind = obj.get("type")
        keys = list(obj)
        if kind == "entry":
            if keys != ENTRY_KEYS:
                fail(f"line {number}: keys {keys}")
            dn = value_bytes(obj["dn"], f"line {number} dn", False)
            attrs = []
            for name, values in obj["attributes"].items():
                binary = name.split(";")[0].lower() in BINARY
                attrs.append((name, [value_bytes(v, f"line {number} {name}", binary) for v in values]))
            entries.append((dn, attrs))
        elif kind == "reference":
            if keys != REFERENCE_KEYS:
                fail(f"line {number}: keys {keys}")
            references.append([value_bytes(u, f"line {number} url", False) for u in obj["urls"]])
        elif kind == "result":
            if keys != RESULT_KEYS:
                fail(f"line {number}: keys {keys}")
            result = obj
        else:
            fail(f"line {number}: unknown type {kind!r}")
    if result is None:
        fail("no result object at the end")
    return entries, references, result


def read_ldif(path):
    with open(path, "rb") as f:
        raw = f.read().split(b"\n")
    lines = []
    for line in raw:  # unfold
        if line.startswith(b" ") and lines:
            lines[-1] += line[1:]
        else:
            lines.append(line)
    entries, references, current, refs = [], [], None, []
    for line in lines + [b""]:
        if line == b"":
            if current is not None:
                entries.append(current)
            if refs:
                references.append(refs)
            current, refs = None, []
            continue
        if line.startswith(b"# refldap: "):
            refs.append(line[len(b"# refldap: "):])
            continue
        if line.startswith(b"#"):
            continue
        name, _, rest = line.partition(b":")
        if rest.startswith(b":"):
            value = base64.b64decode(rest[1:].strip())
        else:
            value = rest[1:] if rest.startswith(b" ") else rest
        if name == b"dn":
            current = (value, [])
            continue
        attrs = current[1]
        key = name.decode("ascii")
        if attrs and attrs[-1][0] == key:
            attrs[-1][1].append(value)
        else:
            attrs.append((key, [value]))
    return entries, references


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    j_entries, j_refs, result = read_json(sys.argv[1])
    l_entries, l_refs = read_ldif(sys.argv[2])
    if len(j_entries) != len(l_entries):
        fail(f"{len(j_entries)} entries in JSON, {len(l_entries)} in LDIF")
    for k, (j, l) in enumerate(zip(j_entries, l_entries)):
        if j != l:
            fail(f"entry {k + 1} differs:\n  JSON: {j!r}\n  LDIF: {l!r}")
    if j_refs != l_refs:
        fail(f"references differ:\n  JSON: {j_refs!r}\n  LDIF: {l_refs!r}")
    if result["entries"] != len(j_entries) or result["references"] != len(j_refs):
        fail(f"the result counts {result['entries']} entries, {result['references']} references")
    if result["code"] != 0 or result["description"] != "Success":
        fail(f"result {result!r}")
    print(f"entries {len(j_entries)}, references {len(j_refs)}")


main()
