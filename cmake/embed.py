#!/usr/bin/python3
"""Writes the C++ sources that carry files of the tree inside the binary, in two shapes:

  program  a Python helper as one program text (a `std::string_view`). The agent runs a helper
           as `python3 -u -c <text>`, so the text must stand alone: the modules the helper
           imports from the tree are put in front of it, each registered in sys.modules under
           its own name, so that `import encoder_ladder` works the same embedded as in the tests
           that import the files directly.
  files    a set of files as byte arrays and a table of (name, bytes), for the web viewer.

Which modules a helper takes is declared once, in the `modules.txt` beside it (a line
`<helper>.py: <module>.py ...`, paths relative to that folder, in the order they are put in front
of the helper); the build and the helper tests both read it through `declared_modules`.
"""
import argparse
import os
import sys

# Linux refuses a single argument longer than MAX_ARG_STRLEN (32 pages): a text past this would
# build and then fail to start on every machine.
MAX_TEXT = 120 * 1024

DECLARATION = "modules.txt"


def declaration_path(main_path):
    return os.path.join(os.path.dirname(os.path.abspath(main_path)), DECLARATION)


def declared_modules(main_path):
    """The module paths that `modules.txt` beside `main_path` declares for it (none when the
    file or the helper's line is absent)."""
    path = declaration_path(main_path)
    if not os.path.exists(path):
        return []
    name = os.path.basename(main_path)
    folder = os.path.dirname(path)
    found = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            helper, sep, modules = line.partition(":")
            if not sep:
                raise SystemExit("%s:%d: expected '<helper>.py: <module>.py ...'" % (path, number))
            if helper.strip() == name:
                if found is not None:
                    raise SystemExit("%s:%d: %s declared twice" % (path, number, name))
                found = [os.path.normpath(os.path.join(folder, m)) for m in modules.split()]
    for m in found or []:
        if not os.path.isfile(m):
            raise SystemExit("%s: module %s of %s does not exist" % (path, m, name))
    return found or []


def program_text(main_path, module_paths=None):
    """The program text of the helper at `main_path`: its declared modules (or `module_paths`)
    in front of it."""
    if module_paths is None:
        module_paths = declared_modules(main_path)
    parts = []
    if module_paths:
        parts.append(
            "import sys as _qrc_sys, types as _qrc_types\n"
            "def _qrc_module(name, source):\n"
            "    module = _qrc_types.ModuleType(name)\n"
            "    module.__file__ = name + '.py'\n"
            "    _qrc_sys.modules[name] = module\n"
            "    exec(compile(source, name + '.py', 'exec'), module.__dict__)\n")
        for path in module_paths:
            name = os.path.splitext(os.path.basename(path))[0]
            with open(path, encoding="utf-8") as f:
                parts.append("_qrc_module(%r, %r)\n" % (name, f.read()))
        parts.append("del _qrc_module, _qrc_sys, _qrc_types\n")
    with open(main_path, encoding="utf-8") as f:
        parts.append(f.read())
    return "".join(parts)


def byte_rows(data, per_row, signed):
    """The bytes as numbers, so no escaping question arises whatever the source holds (UTF-8
    included); as the signed values a char holds when `signed`."""
    rows = []
    for i in range(0, len(data), per_row):
        chunk = data[i:i + per_row]
        if signed:
            rows.append("  " + ",".join(str(b - 256 if b > 127 else b) for b in chunk) + ",")
        else:
            rows.append("  " + ",".join("0x%02x" % b for b in chunk) + ",")
    return "\n".join(rows)


def write_if_changed(path, text):
    """Replaces `path` atomically, and only when the text differs (so nothing rebuilds when a
    file was touched but not changed)."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def write_depfile(depfile, out, inputs):
    if depfile:
        esc = lambda p: p.replace(" ", "\\ ")  # noqa: E731
        write_if_changed(depfile, "%s: %s\n" % (esc(out), " ".join(esc(p) for p in inputs)))


def program_source(args):
    modules = declared_modules(args.main)
    data = program_text(args.main, modules).encode("utf-8")
    if len(data) > MAX_TEXT:
        sys.exit("%s: program text of %d bytes exceeds %d" % (args.main, len(data), MAX_TEXT))
    if b"\0" in data:
        sys.exit("%s: NUL byte in program text" % args.main)
    src = (
        "// Generated from %s by cmake/embed.py: do not edit.\n"
        "#include <string_view>\n\n"
        "namespace qrc {\n"
        "namespace {\n"
        "constexpr char kText[] = {\n%s\n  0};\n"
        "}  // namespace\n"
        "extern const std::string_view %s;\n"
        "const std::string_view %s{kText, sizeof(kText) - 1};\n"
        "}  // namespace qrc\n"
    ) % (os.path.basename(args.main), byte_rows(data, 24, True), args.symbol, args.symbol)
    write_if_changed(args.out, src)
    declaration = declaration_path(args.main)
    write_depfile(args.depfile, args.out,
                  [os.path.abspath(args.main)] + modules +
                  ([declaration] if os.path.exists(declaration) else []))


def files_source(args):
    arrays, entries = [], []
    for i, name in enumerate(args.names):
        with open(os.path.join(args.dir, name), "rb") as f:
            data = f.read()
        if not data:
            sys.exit("%s: %s is empty" % (args.dir, name))
        arrays.append("const unsigned char kFile%d[%d] = {\n%s\n};\n" %
                      (i, len(data), byte_rows(data, 16, False)))
        entries.append("      {\"%s\", std::string_view(reinterpret_cast<const char*>(kFile%d), %d)},\n" %
                       (name, i, len(data)))
    src = (
        "// Generated by cmake/embed.py from the files in %s: do not edit.\n"
        "#include <string_view>\n"
        "#include <vector>\n\n"
        "#include \"%s\"\n\n"
        "namespace qrc {\n"
        "namespace {\n"
        "%s"
        "}  // namespace\n\n"
        "const std::vector<EmbeddedFile>& %s() {\n"
        "  static const std::vector<EmbeddedFile> files = {\n"
        "%s"
        "  };\n"
        "  return files;\n"
        "}\n\n"
        "}  // namespace qrc\n"
    ) % (os.path.basename(os.path.normpath(args.dir)) + "/", args.header, "".join(arrays),
         args.function, "".join(entries))
    write_if_changed(args.out, src)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="shape", required=True)
    p = sub.add_parser("program", help="a Python helper as one program text")
    p.add_argument("--symbol", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--main", required=True)
    p.add_argument("--depfile")
    p.set_defaults(run=program_source)
    f = sub.add_parser("files", help="files as byte arrays and a table of them")
    f.add_argument("--out", required=True)
    f.add_argument("--dir", required=True)
    f.add_argument("--header", required=True, help="the header declaring EmbeddedFile")
    f.add_argument("--function", required=True, help="the function returning the table")
    f.add_argument("names", nargs="+")
    f.set_defaults(run=files_source)
    args = ap.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
