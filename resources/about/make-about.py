#!/usr/bin/env python3
"""Writes the About box's entries of list.toml into the English strings
(resources/strings/en.toml), as one block at the end of the file that this
script alone edits. With --check it changes nothing and exits 1 when the
strings differ from the list, or when an entry is empty or given twice."""
import pathlib
import sys
import tomllib

HERE = pathlib.Path(__file__).resolve().parent
START = "# The About box's list (written by resources/about/make-about.py from list.toml).\n"
END = "# End of the About box's list.\n"


def entries(path):
    data = tomllib.loads(path.read_text(encoding="utf-8"))
    out = []
    for c in data.get("component", []):
        out.append((c["id"], f'{c["name"]} {c["version"]} — {c["licence"]}'))
    for n in data.get("notice", []):
        out.append((n["id"], n["text"]))
    return out


def block(items):
    def quoted(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return START + "".join(f'"{i}" = {quoted(t)}\n' for i, t in items) + END


def main():
    check = "--check" in sys.argv[1:]
    args = [a for a in sys.argv[1:] if a != "--check"]
    source = pathlib.Path(args[0]) if args else HERE / "list.toml"
    strings = pathlib.Path(args[1]) if len(args) > 1 else HERE.parent / "strings" / "en.toml"
    items = entries(source)
    ids = [i for i, _ in items]
    problems = [f"entry {i} is empty" for i, t in items if not t.strip()]
    problems += [f"entry {i} is given twice" for i in sorted(set(ids)) if ids.count(i) > 1]
    text = strings.read_text(encoding="utf-8")
    head, found, rest = text.partition(START)
    tail = rest.partition(END)[2] if found else ""
    wanted = (head if found else text.rstrip("\n") + "\n\n") + block(items) + tail
    if check:
        if wanted != text:
            problems.append(f"{strings} does not hold the entries of {source}; run make-about.py")
        for p in problems:
            print(f"make-about: {p}", file=sys.stderr)
        return 1 if problems else 0
    if problems:
        for p in problems:
            print(f"make-about: {p}", file=sys.stderr)
        return 1
    strings.write_text(wanted, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
