"""Corpus of real files for the neural classifier: gathered from this machine, or rebuilt from a list.

Each entry is (label, split, recipe, source): the recipe says how the bytes are made from the source
file ("plain", "gunzip", "gzip:6", "xz:3", "zip", "enc:aes-256-ctr", "enc-salted:chacha20",
"random:<seed>"...). Only the first 32 KiB of the result are kept: that is all the classifier reads.

A recipe "<base>|<edit>" is an ordinary edit of a training file ("plain|json-compact",
"gunzip|edit-words:17", "plain|png-resave:9"...), made by augment() for training files only, so the
model sees edited files under their own labels while held-out files stay untouched.
"""
import gzip
import hashlib
import json
import os
import random
import re
import subprocess
import zlib
from collections import defaultdict

HEAD = 32768
MIN_SIZE = 8192  # the classifier refuses smaller files

ROOTS = ["/usr/share", "/usr/include", "/usr/lib", "/usr/bin", "/usr/sbin", "/etc"]
SKIP_DIRS = ("/usr/lib/debug", "/usr/share/locale")

TEXT_LABELS = ["txt", "html", "xml", "json", "csv", "c", "py", "js", "sh", "pl"]
OTHER_LABELS = ["elf", "png"]
OPAQUE_LABELS = ["gz", "bz2", "xz", "zst", "zip", "enc"]
LABELS = TEXT_LABELS + OTHER_LABELS + OPAQUE_LABELS

BY_EXT = {
    "txt": "txt", "md": "txt", "rst": "txt", "html": "html", "htm": "html", "xml": "xml", "svg": "xml",
    "xsd": "xml", "xsl": "xml", "json": "json", "csv": "csv", "c": "c", "h": "c", "cc": "c", "cpp": "c",
    "hpp": "c", "hh": "c", "cxx": "c", "py": "py", "js": "js", "mjs": "js", "sh": "sh", "bash": "sh",
    "pl": "pl", "pm": "pl", "png": "png",
}
TEXT_NAMES = re.compile(r"^(copyright|README.*|NEWS.*|AUTHORS|THANKS|TODO|INSTALL|COPYING.*|LICENSE.*)$")
CIPHERS = ["aes-256-ctr", "aes-128-cbc", "aes-256-cbc", "chacha20", "aes-192-cfb", "camellia-256-cbc",
           "aria-128-ctr", "aes-256-ofb"]


def _walk():
    for root in ROOTS:
        for d, dirs, files in os.walk(root):
            if d.startswith(SKIP_DIRS):
                dirs[:] = []
                continue
            dirs.sort()
            for f in sorted(files):
                p = os.path.join(d, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                yield p


def _head(path, n=HEAD):
    with open(path, "rb") as fh:
        return fh.read(n)


def _label_of(path):
    """(label, recipe) of a machine file, or None."""
    name = os.path.basename(path)
    try:
        size = os.path.getsize(path)
    except OSError:
        return None
    if name.endswith(".gz"):
        inner = name[:-3]
        if "/man/" in path or inner.startswith("changelog") or inner.endswith((".txt", ".md")):
            return ("txt", "gunzip") if size >= 2048 else None
        return ("gz", "plain") if size >= MIN_SIZE else None
    if size < MIN_SIZE:
        return None
    ext = name.rsplit(".", 1)[1].lower() if "." in name else ""
    if ext in BY_EXT:
        return BY_EXT[ext], "plain"
    if "/usr/share/common-licenses/" in path or TEXT_NAMES.match(name):
        return "txt", "plain"
    try:
        h = _head(path, 64)
    except OSError:
        return None
    if h.startswith(b"\x7fELF"):
        return "elf", "plain"
    if h.startswith(b"#!") and re.match(rb"#! ?\S*/(env )?(ba|da)?sh\b", h):
        return "sh", "plain"
    return None


def _spread(paths, n, rng):
    """n paths spread over directories: round robin over the shuffled parent directories."""
    groups = defaultdict(list)
    for p in paths:
        groups[os.path.dirname(p)].append(p)
    keys = sorted(groups)
    rng.shuffle(keys)
    for k in keys:
        rng.shuffle(groups[k])
    out = []
    while len(out) < n and keys:
        nxt = []
        for k in keys:
            if groups[k]:
                out.append(groups[k].pop())
                if len(out) == n:
                    break
            if groups[k]:
                nxt.append(k)
        keys = nxt
    return out


def make_bytes(recipe, source):
    """The first 32 KiB of the file that `recipe` makes from `source`."""
    base, _, edit = recipe.partition("|")
    if edit:
        return _edit(edit, _whole(base, source))[:HEAD]
    kind, _, arg = recipe.partition(":")
    if kind == "plain":
        return _head(source)
    if kind == "gunzip":
        with gzip.open(source, "rb") as fh:
            return fh.read(HEAD)
    if kind.startswith("random"):
        return random.Random(int(arg)).randbytes(HEAD)
    with open(source, "rb") as fh:
        data = fh.read(256 * 1024)
    if kind in ("gzip", "bzip2", "xz", "zstd"):
        cmd = [kind, "-c", "-" + arg]
    elif kind == "zip":
        return _zip(source)
    elif kind == "enc":
        key = hashlib.sha256(source.encode()).hexdigest()
        cmd = ["openssl", "enc", "-" + arg, "-K", key[: _key_len(arg)], "-iv", key[32:64], "-nosalt"]
    elif kind == "enc-salted":
        cmd = ["openssl", "enc", "-" + arg, "-pbkdf2", "-pass", "pass:" + source, "-S",
               hashlib.sha256(source.encode()).hexdigest()[:16]]
    else:
        raise ValueError("unknown recipe " + recipe)
    out = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    return out.stdout[:HEAD]


EDIT_LIMIT = 4 << 20  # whole files up to this size are edited (a JSON file must parse)


def _whole(base, source):
    if base == "gunzip":
        with gzip.open(source, "rb") as fh:
            return fh.read(EDIT_LIMIT)
    with open(source, "rb") as fh:
        return fh.read(EDIT_LIMIT)


# Texts of the training edits (the evaluation uses texts of its own).
PROSE = ("Please remember to water the plants while we are away, and leave the spare key with the neighbours "
         "on the second floor.\nThe new timetable starts next week; the early train now leaves ten minutes later.\n")
WORDS = ["garden", "letter", "market", "yellow", "travel", "simple", "object", "handle", "report", "little"]
COMMENTS = {"c": "// note: callers expect the list sorted\n", "js": "// note: callers expect the list sorted\n",
            "py": "# note: callers expect the list sorted\n", "sh": "# note: callers expect the list sorted\n",
            "pl": "# note: callers expect the list sorted\n"}


def _edit(edit, data):
    kind, _, arg = edit.partition(":")
    rng = random.Random(arg)
    if kind == "json-compact":
        doc = json.loads(data)
        return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode()
    if kind == "json-indent":
        doc = json.loads(data)
        return json.dumps(doc, ensure_ascii=False, indent="\t" if arg == "tab" else int(arg)).encode()
    if kind == "append":
        return data + b"\n" + PROSE.encode() * (1 + rng.randrange(3))
    if kind == "edit-words":
        head = data[:HEAD]
        spots = [m.span(1) for m in re.finditer(rb"(?<= )([A-Za-z]{4,10})(?= )", head)]
        if len(spots) < 5:
            raise ValueError("too few words to edit")
        out, at = [], 0
        for a, b in sorted(rng.sample(spots, 5)):
            out += [data[at:a], rng.choice(WORDS).encode()]
            at = b
        return b"".join(out) + data[at:]
    if kind.startswith("add-line-"):
        starts = [m.end() for m in re.finditer(rb"\n", data[:HEAD - 1])]
        if not starts:
            raise ValueError("no line to add before")
        at = rng.choice(starts)
        indent = re.match(rb"[ \t]*", data[at:]).group(0)
        return data[:at] + indent + COMMENTS[kind[len("add-line-"):]].encode() + data[at:]
    if kind == "png-resave":
        return _png_resave(data, int(arg))
    if kind == "base64":
        import base64
        text = base64.b64encode(data[:HEAD])
        width = int(arg)
        if width:
            text = b"\n".join(text[i:i + width] for i in range(0, len(text), width)) + b"\n"
        return text
    raise ValueError("unknown edit " + edit)


def _png_resave(png, level):
    """The PNG with its image data inflated and deflated again at `level`, in one IDAT chunk."""
    import struct
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    head, idat, tail, at, seen = [png[:8]], [], [], 8, False
    while at + 12 <= len(png):
        n = struct.unpack(">I", png[at:at + 4])[0]
        kind, chunk = png[at + 4:at + 8], png[at:at + 12 + n]
        if kind == b"IDAT":
            idat.append(png[at + 8:at + 8 + n])
            seen = True
        else:
            (tail if seen else head).append(chunk)
        at += 12 + n
    data = zlib.compress(zlib.decompress(b"".join(idat)), level)
    chunk = b"IDAT" + data
    return b"".join(head) + struct.pack(">I", len(data)) + chunk + struct.pack(">I", zlib.crc32(chunk)) + b"".join(tail)


def augment(entries, seed, share=0.5, base64_share=0.0):
    """Training entries made by ordinary edits of the training files: every JSON file compacted (and half
    re-indented), every PNG re-saved, and `share` of the other text files edited (text appended, words
    replaced, or a comment line added to source); `base64_share` of the PNG, ELF and gzip files written
    as base64 text (label txt)."""
    rng = random.Random(seed)
    out = []
    for label, split, recipe, src in entries:
        if split != "train" or recipe not in ("plain", "gunzip"):
            continue
        if label == "json":
            out.append((label, split, recipe + "|json-compact", src))
            if rng.random() < 0.5:
                out.append((label, split, recipe + "|json-indent:" + rng.choice(["1", "2", "4", "tab"]), src))
        elif label == "png":
            for level in rng.sample([1, 6, 9], 2):
                out.append((label, split, f"{recipe}|png-resave:{level}", src))
        elif label in TEXT_LABELS and rng.random() < share:
            kinds = ["append", "edit-words"] + (["add-line-" + label] if label in COMMENTS else [])
            out.append((label, split, f"{recipe}|{rng.choice(kinds)}:{rng.randrange(1 << 30)}", src))
        if base64_share > 0 and label in ("png", "elf", "gz") and rng.random() < base64_share:
            # Base64 text (PEM and mail bodies, data embedded in scripts) is text, however random its bytes.
            out.append(("txt", split, f"{recipe}|base64:{rng.choice([0, 64, 76])}", src))
    return out


def more_json(entries, seed, n):
    """Training entries of up to n JSON files of this machine that `entries` does not use, compacted
    (most of the machine's JSON is pretty-printed)."""
    used = {src for _, _, _, src in entries}
    found = sorted(p for p in _walk() if p.endswith(".json") and p not in used and os.path.getsize(p) >= MIN_SIZE)
    pick = _spread(found, n, random.Random(seed))
    return [("json", "train", "plain|json-compact", p) for p in sorted(pick)]


UTF8_MAN = ("ja", "ko", "ru", "sr", "uk", "zh_CN", "zh_TW")
TRAIN_MIN_SIZE = 4096  # a shorter training text file, repeated, still fills the windows with text
NON_ASCII = 0.2  # share of bytes above 0x7f that makes a text file "non-Latin" for more_text()


def non_ascii_share(data):
    """Share of the bytes of `data` above 0x7f when `data` is UTF-8 text (no NUL), else 0."""
    if not data or b"\0" in data:
        return 0.0
    try:
        data[:-4].decode("utf-8")  # the first 32 KiB may end inside a character
    except UnicodeDecodeError:
        return 0.0
    return sum(data.count(bytes([b])) for b in range(0x80, 0x100)) / len(data)


def more_text(entries, seed, n):
    """Training entries of up to n texts in scripts other than Latin (multi-byte UTF-8 characters look far
    less regular than ASCII text) that `entries` does not use: man pages of those languages, and files of
    the machine that are UTF-8 text with at least NON_ASCII of their bytes above 0x7f (tutorials, help
    texts, catalogues, data tables), under their own label if they have one, else txt."""
    used = {src for _, _, _, src in entries}
    found = []
    for lang in UTF8_MAN:
        for d, _, files in os.walk(os.path.join("/usr/share/man", lang)):
            found += [os.path.join(d, f) for f in files if f.endswith(".gz")]
    found = sorted(p for p in found if p not in used and not os.path.islink(p) and os.path.getsize(p) >= 1024)
    pick = _spread(found, n, random.Random(seed))
    out = [("txt", "train", "gunzip", p) for p in sorted(pick)]
    # Copies of a held-out file stay out of training.
    held = {hashlib.sha256(make_bytes(r, p)).digest() for l, split, r, p in entries
            if split == "heldout" and l in TEXT_LABELS and r in ("plain", "gunzip")}
    for p in _walk():
        if p in used or "/man/" in p or os.path.getsize(p) < TRAIN_MIN_SIZE:
            continue
        name = os.path.basename(p)
        recipe = "plain"
        if name.endswith(".gz"):
            name, recipe = name[:-3], "gunzip"
        try:
            head = make_bytes(recipe, p)
        except (OSError, EOFError, zlib.error):
            continue
        if (len(head) < TRAIN_MIN_SIZE or non_ascii_share(head) < NON_ASCII
                or hashlib.sha256(head).digest() in held):
            continue
        label = BY_EXT.get(name.rsplit(".", 1)[1].lower() if "." in name else "", "txt")
        out.append((label if label in TEXT_LABELS else "txt", "train", recipe, p))
    return out


def _key_len(cipher):
    bits = re.search(r"(128|192|256)", cipher)
    return (int(bits.group(1)) if bits else 256) // 4


def _zip(source):
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "a.zip")
        subprocess.run(["zip", "-q", "-X", "-j", out, source], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return _head(out)


def gather(seed, per_label, heldout_share):
    """Entries (label, split, recipe, source) from this machine's files."""
    rng = random.Random(seed)
    found = defaultdict(list)
    for p in _walk():
        got = _label_of(p)
        if got:
            found[got].append(p)
    entries = []
    chosen = {}
    for (label, recipe), paths in sorted(found.items()):
        chosen.setdefault(label, []).extend((recipe, p) for p in paths)
    plain = {}
    for label in TEXT_LABELS + OTHER_LABELS + ["gz"]:
        items = chosen.get(label, [])
        by_path = dict((p, r) for r, p in items)
        pick = _spread(sorted(by_path), per_label, rng)
        plain[label] = [(by_path[p], p) for p in pick]
    # Sources of compressed and encrypted files: any text or binary file big enough.
    sources = sorted({p for lab in TEXT_LABELS + OTHER_LABELS for r, p in plain[lab] if r == "plain"
                      and os.path.getsize(p) >= 48 * 1024})
    derived = defaultdict(list)
    tools = {"gz": ("gzip", "1 6 9"), "bz2": ("bzip2", "1 9"), "xz": ("xz", "0 3 6"), "zst": ("zstd", "1 3 19")}
    for label, (tool, levels) in tools.items():
        n = per_label - (len(plain[label]) if label == "gz" else 0)
        for p in rng.sample(sources, min(n, len(sources))):
            derived[label].append((f"{tool}:{rng.choice(levels.split())}", p))
    for p in rng.sample(sources, min(per_label, len(sources))):
        derived["zip"].append(("zip", p))
    n_random = per_label // 4
    for p in rng.sample(sources, min(per_label - n_random, len(sources))):
        kind = "enc-salted" if rng.random() < 0.2 else "enc"
        derived["enc"].append((f"{kind}:{rng.choice(CIPHERS)}", p))
    for i in range(n_random):
        derived["enc"].append((f"random:{seed * 1000 + i}", "-"))
    for label in LABELS:
        items = plain.get(label, []) + derived.get(label, [])
        items.sort(key=lambda it: it[1] + "|" + it[0])
        rng.shuffle(items)
        k = max(1, int(round(len(items) * heldout_share)))
        for i, (recipe, src) in enumerate(items):
            entries.append((label, "heldout" if i < k else "train", recipe, src))
    return entries


def write_list(path, entries):
    with open(path, "w") as fh:
        fh.write("label\tsplit\trecipe\tsource\n")
        for e in entries:
            fh.write("\t".join(e) + "\n")


def read_list(path):
    with open(path) as fh:
        lines = fh.read().splitlines()[1:]
    return [tuple(line.split("\t", 3)) for line in lines if line]
