#!/usr/bin/env bash
# The manual pages cover the library and the tools, and say what the
# headers say:
# - every function the shared library exports is named in the NAME section
#   of exactly one section-3 page;
# - each prototype in a page's SYNOPSIS equals the header's declaration
#   (whitespace aside), and every function a page names is in its SYNOPSIS;
# - every page renders without a warning;
# - every tool that is built has a page, and every option its -h lists
#   appears in that page;
# - after an install, "man -M <prefix>/share/man ldap_search_ext_s" finds
#   the page through its link.
# Only a Windows cross build without scdoc skips the check.
set -euo pipefail
src=${ALMANAC_SOURCE_DIR:?}
bin=${ALMANAC_BINARY_DIR:?}
lib=$bin/src/libalmanac.so
windows=0
if [ -f "$bin/bin/almanac.dll" ]; then
  lib=$bin/bin/almanac.dll
  windows=1
fi
if ! command -v scdoc > /dev/null; then
  if [ $windows -eq 1 ]; then
    echo "skipped: scdoc is not installed and this is a Windows cross build"
    exit 0
  fi
  echo "scdoc is not installed (scripts/deps.sh installs it)"; exit 1
fi
[ -f "$lib" ] || { echo "missing $lib"; exit 1; }
man_out=$bin/man
[ -d "$man_out/man3" ] || {
  echo "no pages in $man_out: configure again now that scdoc is installed, and build"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ $windows -eq 1 ]; then
  x86_64-w64-mingw32-objdump -p "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | tail -n +2 |
    awk '/^[[:space:]]*\[/ {print $NF}' | sort -u > "$tmp/exported"
else
  nm -D --defined-only "$lib" | awk '$2 ~ /^[TWiDBRV]$/ {print $3}' | sed 's/@.*//' | sort -u > "$tmp/exported"
fi

status=0
shopt -s nullglob

# Names, prototypes and cross-references, read from the page sources.
python3 - "$src" "$tmp/exported" <<'PY' || status=1
import glob, os, re, sys
src, exported_path = sys.argv[1], sys.argv[2]
exported = set(open(exported_path).read().split())
failures = []

def norm(decl):
    decl = re.sub(r'\bLDAP_(API|CALL)\b', ' ', decl)
    decl = ' '.join(decl.split())
    decl = re.sub(r'\s*([*(),;])\s*', r'\1', decl)
    return decl.rstrip(';')

declared = {}
for h in ('ldap.h', 'lber.h'):
    text = open(os.path.join(src, 'include', h)).read()
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'^\s*#.*$', ' ', text, flags=re.M)
    for decl in re.findall(r'\bLDAP_API\b([^;{]*);', text):
        m = re.search(r'\b([A-Za-z_]\w*)\s*\(', decl)
        if m:
            declared[m.group(1)] = norm(decl)

def sections(text):
    out, name = {}, None
    for line in text.splitlines():
        m = re.match(r'#\s+(.+?)\s*$', line)
        if m and not line.startswith('##'):
            name = m.group(1)
            out[name] = []
        elif name:
            out[name].append(line)
    return {k: '\n'.join(v) for k, v in out.items()}

named_in = {}
pages = sorted(glob.glob(os.path.join(src, 'docs', 'man', '*.scd')))
for path in pages:
    page = os.path.basename(path)
    text = open(path).read()
    sec = sections(text)
    if 'NAME' not in sec:
        failures.append(f'{page}: no NAME section'); continue
    head = sec['NAME'].strip().split(' - ', 1)[0]
    if '\n' in head or ' - ' not in sec['NAME']:
        # The build reads the names for the link pages from this one line.
        failures.append(f'{page}: NAME must be one line "name, name - what it does"')
    names = [n.strip().replace('\\', '') for n in head.split(',') if n.strip()]
    for n in names:
        named_in.setdefault(n, []).append(page)
    if not page.endswith('.3.scd'):
        continue
    funcs = [n for n in names if n in declared]
    synopsis = sec.get('SYNOPSIS', '')
    blocks = re.findall(r'```(.*?)```', synopsis, flags=re.S)
    code = '\n'.join(blocks)
    code = re.sub(r'/\*.*?\*/', ' ', code, flags=re.S)
    code = re.sub(r'^\s*#.*$', ' ', code, flags=re.M)
    shown = {}
    for decl in code.split(';'):
        if not decl.strip() or re.match(r'\s*(typedef|struct\s+\w+\s*\{)', decl):
            continue
        m = re.search(r'\b([A-Za-z_]\w*)\s*\(', decl)
        if not m:
            continue
        shown[m.group(1)] = norm(decl)
    for n, d in shown.items():
        if n not in declared:
            failures.append(f'{page}: SYNOPSIS declares {n}, which the headers do not')
        elif d != declared[n]:
            failures.append(f'{page}: SYNOPSIS of {n} differs from the header:\n    page:   {d}\n    header: {declared[n]}')
    for n in funcs:
        if n not in shown:
            failures.append(f'{page}: {n} is named but not in the SYNOPSIS')
    for n in names:
        if n not in declared and n != page[:-len('.3.scd')] :
            failures.append(f'{page}: NAME lists {n}, which the headers do not declare')

for n in sorted(exported):
    where = named_in.get(n, [])
    if len(where) > 1:
        failures.append(f'{n} is named by more than one page: {", ".join(where)}')
    elif not where:
        failures.append(f'{n} is exported but no page names it')
print(f'{len(pages)} pages name the {len(exported)} exported functions')
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
PY

# Every link page names a page that was built.
for link in "$man_out"/man[0-9]/*.[0-9]; do
  read -r first < "$link" || true
  case $first in
    ".so "*) [ -f "$man_out/${first#.so }" ] || { echo "$(basename "$link") links to a missing ${first#.so }"; status=1; } ;;
  esac
done

# Every page renders cleanly.
for scd in "$src"/docs/man/*.scd; do
  base=$(basename "$scd" .scd)
  page=$man_out/man${base##*.}/$base
  [ -f "$page" ] || { echo "$base was not built"; status=1; continue; }
  if ! groff -man -ww -z "$page" > "$tmp/groff" 2>&1 || [ -s "$tmp/groff" ]; then
    echo "$(basename "$page") does not render cleanly:"; sed 's/^/  /' "$tmp/groff"; status=1
  fi
done

# Every built tool has a page that mentions every option of its help.
tools=()
for t in "$bin"/tools/almanac-* "$bin"/bin/almanac-*.exe; do
  [ -f "$t" ] && [ -x "$t" ] && tools+=("$t")
done
for t in "${tools[@]}"; do
  name=$(basename "$t" .exe)
  scd=$src/docs/man/$name.1.scd
  if [ ! -f "$scd" ]; then
    echo "$name is built but has no page docs/man/$name.1.scd"; status=1; continue
  fi
  run=("$t")
  if [[ "$t" == *.exe ]]; then
    wine=$(command -v wine64 || command -v wine || true)
    if [ -z "$wine" ]; then echo "$name: no Wine to ask for its options"; continue; fi
    run=("$wine" "$t")
  fi
  "${run[@]}" -h > "$tmp/help" 2>&1 || true
  python3 - "$name" "$scd" "$tmp/help" <<'PY' || status=1
import re, sys
name, scd, helpf = sys.argv[1:]
page = open(scd).read().replace('\\', '')
missing = []
for line in open(helpf):
    m = re.match(r'\s+(-[A-Za-z]+)\b(?:\s+(\w[\w-]*)=)?', line)
    if not m:
        continue
    for word in filter(None, m.groups()):
        pat = r'(?<![\w-])' + re.escape(word) + r'(?![\w])'
        if not re.search(pat, page):
            missing.append(word)
if missing:
    print(f'{name}: its page does not describe {", ".join(missing)}')
    sys.exit(1)
PY
done
echo "${#tools[@]} tools checked against their pages"

# Installed pages are found by name, through the link pages too.
cmake --install "$bin" --prefix "$tmp/prefix" > "$tmp/install.log"
for n in ldap_search_ext_s almanac; do
  if ! MANPAGER=cat MANWIDTH=80 man -M "$tmp/prefix/share/man" "$n" > "$tmp/man.txt" 2> "$tmp/man.err" ||
     ! grep -q "ldap_search_ext_s\|Almanac" "$tmp/man.txt"; then
    echo "man -M <prefix>/share/man $n finds no page:"; cat "$tmp/man.err"; status=1
  fi
done
for s in 1 3 5; do
  [ -d "$tmp/prefix/share/man/man$s" ] || { echo "nothing installed under share/man/man$s"; status=1; }
done
exit $status
