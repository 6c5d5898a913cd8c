#!/usr/bin/python3
"""The half of the naming convention that clang-tidy cannot see: a free function declared in a
folder's headers is UpperCamel when another folder calls it and lowerCamel when only its own
folder (its tests included) does.

  scripts/folder_names.py            check against scripts/folder_names.allow
  scripts/folder_names.py --write    write the allow-list anew from the tree as it is

A name in the allow-list is a known exception: either one the protocol fixes, or one still to be
renamed (the list should only shrink). A new mismatch fails; an allow-list entry that no longer
mismatches is reported so that it can be taken out. Headers are read as text (comments,
strings and bodies skipped): a free function is a declaration directly inside a namespace.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
ALLOW = os.path.join(ROOT, "scripts", "folder_names.allow")


def layers():
    with open(os.path.join(ROOT, "cmake", "layers.cmake")) as f:
        m = re.search(r"set\(QRC_LAYERS ([^)]*)\)", f.read())
    return m.group(1).split()


# Folders whose code calls into the layers without being one of them.
OUTSIDE = ["fuzz", "tests/support/linkem"]
SKIP_DIRS = {"tests", "bench"}
# Names another library fixes (found by argument-dependent lookup), as .clang-tidy lists them.
FIXED = {"make_error_code"}


def source_files(folder, with_tests):
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, folder)):
        if not with_tests:
            dirnames[:] = [d for d in dirnames if d not in SKIP_DIRS]
        for name in filenames:
            if name.endswith((".h", ".cpp")):
                yield os.path.join(dirpath, name)


def strip(text):
    """The text without comments, string and character literals, and preprocessor lines."""
    text = re.sub(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(\\.|[^"\\\n])*"|\'(\\.|[^\'\\\n])*\'',
                  lambda m: '""' if m.group(0)[:1] in 'R"' else (" " if m.group(0)[:1] == "/" else "''"),
                  text, flags=re.S)
    return re.sub(r"^\s*#[^\n]*(\\\n[^\n]*)*", "", text, flags=re.M)


DECL = re.compile(r"(?:^|[\s*&>:])([A-Za-z_]\w*)\s*$")
NOT_FUNCTION = re.compile(r"^\s*(using|typedef|friend|static_assert|enum|class|struct|union|return)\b")


def free_functions(path):
    """Names of the functions declared directly inside a namespace (or at file scope)."""
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    names = set()
    scopes = []  # True for a namespace (or extern "C") block
    statement = ""
    i = 0
    while i < len(text):
        c = text[i]
        if c in "{};":
            at_namespace = all(scopes)
            if at_namespace and c in "{;":
                head = statement.strip()
                head = re.sub(r"^template\s*<[^;{]*?>\s*", "", head)
                paren = head.find("(")
                if paren > 0 and not NOT_FUNCTION.match(head) and "=" not in head[:paren] \
                        and "operator" not in head[:paren]:
                    m = DECL.search(head[:paren])
                    before = head[:paren][:m.start(1)].strip() if m else ""
                    if m and before and not before.endswith("::"):
                        names.add(m.group(1))
            if c == "{":
                scopes.append(bool(re.search(r"\bnamespace\b[^{]*$|\bextern\s*\"\"\s*$", statement)))
            elif c == "}" and scopes:
                scopes.pop()
            statement = ""
        else:
            statement += c
        i += 1
    return names


def mismatches():
    folders = layers()
    declared = {}  # name -> {folder: header}
    for folder in folders:
        for path in source_files(folder, with_tests=False):
            if path.endswith(".h"):
                for name in free_functions(path):
                    declared.setdefault(name, {}).setdefault(folder, os.path.relpath(path, ROOT))
    texts = {}
    for folder in folders + OUTSIDE:
        texts[folder] = "\n".join(strip(open(p, encoding="utf-8", errors="replace").read())
                                  for p in source_files(folder, with_tests=True))
    found = {}
    for name, homes in declared.items():
        if name in FIXED:
            continue
        call = re.compile(r"\b" + re.escape(name) + r"\b")
        for folder, header in homes.items():
            # Another folder calls it when it names it without declaring a function of its own
            # by that name.
            # A folder's internal/ headers are its own; the fuzzers that reach into them test
            # the folder, they do not make its interface.
            callers = [f for f in texts if not (f in OUTSIDE and "/internal/" in header)]
            outside = sorted(f for f in callers if f != folder and f not in homes
                             and call.search(texts[f]))
            upper = name[0].isupper()
            if outside and not upper:
                found[f"{header} {name}"] = "called from " + ", ".join(outside) + ": UpperCamel"
            elif not outside and upper:
                found[f"{header} {name}"] = "called only inside " + folder + ": lowerCamel"
    return found


def main():
    found = mismatches()
    if "--write" in sys.argv[1:]:
        with open(ALLOW, "w") as f:
            f.write("# Free functions whose case does not follow the folder rule yet (see\n"
                    "# scripts/folder_names.py): `<header> <name>`. Take a line out when its name is\n"
                    "# fixed; add none.\n")
            for key in sorted(found):
                f.write(key + "\n")
        print(f"folder names: {len(found)} written to {os.path.relpath(ALLOW, ROOT)}")
        return 0
    allowed = set()
    if os.path.exists(ALLOW):
        with open(ALLOW) as f:
            allowed = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    new = sorted(k for k in found if k not in allowed)
    fixed = sorted(k for k in allowed if k not in found)
    for key in fixed:
        print(f"folder names: {key} follows the rule now; take it out of the allow-list")
    for key in new:
        print(f"error: {key}: {found[key]}")
    if new:
        return 1
    print(f"folder names: ok ({len(allowed & set(found))} allowed exceptions)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
