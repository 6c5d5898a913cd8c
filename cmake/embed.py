#!/usr/bin/python3
"""Writes a C++ source that holds a Python helper as one program text.

The agent runs a helper as `python3 -u -c <text>`, so the text must stand alone: the modules the
helper imports from the tree are put in front of it, each registered in sys.modules under its own
name, so that `import encoder_ladder` works the same embedded as in the tests that import the
files directly.
"""
import argparse
import os
import sys

# Linux refuses a single argument longer than MAX_ARG_STRLEN (32 pages): a text past this would
# build and then fail to start on every machine.
MAX_TEXT = 120 * 1024


def program_text(main_path, module_paths):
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbol", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--main", required=True)
    ap.add_argument("modules", nargs="*")
    args = ap.parse_args()
    text = program_text(args.main, args.modules)
    data = text.encode("utf-8")
    if len(data) > MAX_TEXT:
        sys.exit("%s: program text of %d bytes exceeds %d" % (args.main, len(data), MAX_TEXT))
    if b"\0" in data:
        sys.exit("%s: NUL byte in program text" % args.main)
    # Bytes as numbers (as the signed values a char holds): no escaping question, whatever the
    # source holds, UTF-8 included.
    rows = []
    for i in range(0, len(data), 24):
        rows.append("  " + ",".join(str(b - 256 if b > 127 else b) for b in data[i:i + 24]) + ",")
    src = (
        "// Generated from %s: do not edit.\n"
        "#include <string_view>\n\n"
        "namespace qrc {\n"
        "namespace {\n"
        "constexpr char kText[] = {\n%s\n  0};\n"
        "}  // namespace\n"
        "extern const std::string_view %s;\n"
        "const std::string_view %s{kText, sizeof(kText) - 1};\n"
        "}  // namespace qrc\n"
    ) % (os.path.basename(args.main), "\n".join(rows), args.symbol, args.symbol)
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(src)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
