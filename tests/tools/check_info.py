#!/usr/bin/env python3
"""Independent check of `crvuctl info --json`.

Usage: check_info.py CRVUCTL [--seed N] [--count N] [--keep DIR]

Generates random catalogues and Intel HEX files (seeded, so a failure can be
replayed), works out on its own what loading them must give -- devices, versions,
line settings, checksum, messages, whether loading stopped -- from the loading
rules written out here, runs `CRVUCTL info --json` in each working directory and
compares. Uses the standard library only and none of the program's code.
Exit status 0 when every catalogue matches, 1 otherwise.
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile

ACCESS_CODE = "QM-RHOW-TKLN-ZPV"
CATALOGUE = "Device\\devices.xml"
MAX_DEVICES = 35
MAX_FILES = 7
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1

# ---------------------------------------------------------------- the rules


def cp1252(text):
    """Element texts are held in Windows-1252; what it lacks becomes '?'."""
    return text.encode("cp1252", errors="replace")


def shown(data):
    return data.decode("cp1252")


def checksum_step(checksum, data):
    h = 3132874868
    for b in data:
        c = b - 256 if b > 127 else b
        h = (h + c * h) % 2**32
    g = ~h % 2**32
    return ((g ^ 0x5AB35CA7) * g + checksum + 1) % 2**32


def to_int32(value):
    return value - 2**32 if value > INT32_MAX else value


def parse_number(text, form, lo=INT32_MIN, hi=INT32_MAX):
    """Returns (value, None) or (None, reason)."""
    if form == "hex" or (form == "code" and re.fullmatch(r"0[xX].*", text, re.S)):
        digits = text if form == "hex" else text[2:]
        if not re.fullmatch(r"[0-9A-Fa-f]+", digits):
            return None, "is not a valid integer"
        value = int(digits, 16)
        if value > 0xFFFFFFFF:
            return None, "is out of range"
        return to_int32(value), None
    if not re.fullmatch(r"[+-]?[0-9]+", text):
        return None, "is not a valid integer"
    value = int(text)
    if not lo <= value <= hi:
        return None, "is out of range"
    return value, None


def read_byte(lines, address):
    """The byte at address: first record with a right checksum that covers it."""
    for line in lines:
        count = int(line[1:3], 16)
        start = int(line[3:7], 16)
        body = bytes.fromhex(line[1:])
        if sum(body) % 256 != 0:
            continue
        if start <= address < start + count:
            offset = 9 + 2 * (address - start)
            return int(line[offset:offset + 2], 16)
    return 0


class Stop(Exception):
    pass


def expected_result(top, disk, hex_lines):
    """Loads the model `top` (what the XML holds) by the rules.

    top: list of nodes; a node is ("el", name, line, content) or ("comment", text).
    content is a text for a text element, a list of nodes for device/addresses/port.
    disk: lower-cased names under Files/ that exist; hex_lines: lower name -> lines.
    """
    st = {
        "devices": [], "baseImage": b"", "tableAddress": 0, "versionAddress": 0,
        "baud": None, "parity": None, "stopBits": None, "crc": b"", "password": b"",
        "checksum": 0, "messages": [], "serviceMode": False, "versionsConsistent": False,
        "loaded": False, "listed": [], "dropped": [], "full": [],
    }

    def report_full():
        full = st["full"]
        if len(full) == 1:
            error("Device %s is not taken: the catalogue holds at most 35 devices !" % shown(full[0][1]))
        elif full:
            error("%d devices, from %s (position %d) on, are not taken: the catalogue holds at most 35 devices !"
                  % (len(full), shown(full[0][1]), full[0][0]))

    def feed(data):
        st["checksum"] = checksum_step(st["checksum"], data)

    def error(text):
        st["messages"].append({"kind": "error", "text": text})

    def first(children, name):
        for node in children:
            if node[0] == "el" and node[1] == name:
                return node
        return None

    def number(node, form, lo=INT32_MIN, hi=INT32_MAX):
        text = cp1252(node[3])
        value, why = parse_number(text.decode("latin-1"), form, lo, hi)
        if value is None:
            message = '%s line %d: <%s> holds "%s", which %s' % (CATALOGUE, node[2], node[1], shown(text), why)
            if form == "hex":
                message += ' (hexadecimal digits without "0x" expected)'
            raise Stop(message)
        return value, text

    def exists(path):
        return path.lower() in disk

    try:
        for node in top:
            if node[0] != "el":
                continue
            kind = node[1]
            if kind == "page0":
                text = cp1252(node[3])
                st["baseImage"] = b"Files\\" + text
                if not exists(shown(text)):
                    error("Device file %s error ! (missing)" % shown(st["baseImage"]))
                feed(text)
            elif kind == "device":
                children = node[3]
                found, name, code, image, files = 0, b"", 0, 0, []
                e = first(children, "name")
                if e:
                    name = cp1252(e[3])
                    found += 1
                    feed(name)
                e = first(children, "code")
                if e:
                    code, text = number(e, "code")
                    found += 1
                    feed(text)
                e = first(children, "file")
                if e:
                    found += 1
                    for other in children[children.index(e):]:
                        if other[0] != "el" or other[1] != "file":
                            break
                        files.append(cp1252(other[3]))
                        feed(files[-1])
                e = first(children, "image")
                if e:
                    image, text = number(e, "decimal")
                    found += 1
                    feed(text)
                position = len(st["listed"]) + 1
                st["listed"].append(name)
                drop = None
                if len(st["devices"]) >= MAX_DEVICES:
                    # A full catalogue takes nothing more: one message for them all.
                    st["full"].append((position, name))
                elif found < 4:
                    drop = "<device> tag error !"
                elif len(files) > MAX_FILES:
                    drop = "Device %s has more than 7 files and is not taken !" % shown(name)
                elif any(not exists(shown(f)) for f in files):
                    missing = next(f for f in files if not exists(shown(f)))
                    drop = "Device file Files\\%s error ! (missing)" % shown(missing)
                else:
                    st["devices"].append({"name": name, "code": code, "files": files, "icon": image, "version": 0,
                                          "position": position})
                if drop:
                    error(drop)
                    st["dropped"].append({"position": position, "name": shown(name), "reason": drop})
            elif kind == "addresses":
                for sub, key in (("table", "tableAddress"), ("version", "versionAddress")):
                    e = first(node[3], sub)
                    if e:
                        st[key], text = number(e, "hex")
                        feed(text)
            elif kind == "port":
                e = first(node[3], "baud")
                if e:
                    st["baud"], text = number(e, "decimal")
                    feed(text)
                e = first(node[3], "parity")
                if e:
                    text = cp1252(e[3])
                    if text in (b"even", b"odd", b"none"):
                        st["parity"] = text.decode()
                    feed(text)
                e = first(node[3], "stopbit")
                if e:
                    st["stopBits"], text = number(e, "decimal", 0, 65535)
                    feed(text)
            elif kind == "CRC":
                st["crc"] = cp1252(node[3])
            elif kind == "password":
                st["password"] = cp1252(node[3])
        report_full()

        if st["password"] == ACCESS_CODE.encode():
            st["serviceMode"] = True
            st["messages"].append({"kind": "info", "text": "Password Correct!"})
        elif st["password"]:
            error("Wrong Password !")

        for d in st["devices"]:
            versions = [read_byte(hex_lines[shown(f).lower()], st["versionAddress"]) for f in d["files"]]
            d["version"] = versions[0] if all(v == versions[0] for v in versions) else -1
        st["versionsConsistent"] = True
        if any(d["version"] != st["devices"][0]["version"] for d in st["devices"]):
            error("Device files have different versions !")
            st["versionsConsistent"] = False
        st["loaded"] = True
    except Stop as stop:
        report_full()
        error(str(stop))

    result = {
        "devices": [{"name": shown(d["name"]), "code": d["code"], "icon": d["icon"], "version": d["version"],
                     "position": d["position"], "files": ["Files\\" + shown(f) for f in d["files"]]}
                    for d in st["devices"]],
        "dropped": st["dropped"],
        "baseImage": shown(st["baseImage"]),
        "tableAddress": st["tableAddress"],
        "versionAddress": st["versionAddress"],
        "link": {"baud": 19200 if st["baud"] is None else st["baud"],
                 "parity": st["parity"] or "none",
                 "stopBits": 1 if st["stopBits"] is None else st["stopBits"]},
        "versionsConsistent": st["versionsConsistent"],
        "checksumMatches": ("%08X" % st["checksum"]).encode() == st["crc"],
        "serviceMode": st["serviceMode"],
        "messages": st["messages"],
        "loaded": st["loaded"],
    }
    if st["serviceMode"]:
        result["checksum"] = "%08X" % st["checksum"]
    if st["full"]:
        result["notTaken"] = {"from": st["full"][0][0], "count": len(st["full"]),
                              "reason": "the catalogue holds at most 35 devices"}
    return result, st["checksum"]


# ---------------------------------------------------------------- random material

NAME_WORDS = ["Selectra", "TM-160", "EL-630", "LSIG", "R&D", "S\u00e9lectif", "\u00dcberlast", "Mot<or>",
              "\u20ac-line", "Gen\u00e9rateur", "x", "\u03a9-meter", "\u65e5\u672c"]


def hex_record(address, data, good=True, lower=False):
    body = bytes([len(data), address >> 8, address & 0xFF, 0]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    if not good:
        checksum = (checksum + 1) & 0xFF
    text = body.hex() + "%02x" % checksum
    return ":" + (text if lower else text.upper())


def hex_file(rng, version_address, version):
    """Lines of a device file holding version at version_address (or no record there)."""
    lines = [hex_record(0x0000, [rng.randrange(256) for _ in range(16)])]
    shape = rng.choice(["plain", "plain", "none", "badfirst", "overlap", "edge", "lower"])
    lower = shape == "lower"
    at = rng.randrange(16)
    start = version_address - at
    if start < 0 or start + 16 > 0xFFFF:
        shape, start, at = "none", None, 0
    data = [rng.randrange(256) for _ in range(16)]
    if start is not None:
        data[at] = version
    if shape == "badfirst":
        lines.append(hex_record(start, [v ^ 0x5A for v in data], good=False))
    if shape == "edge" and version_address >= 4:
        lines.append(hex_record(version_address - 4, [0xEE] * 4))
        start, at = version_address, 0
        data = [version] + data[1:]
    if shape != "none":
        lines.append(hex_record(start, data, lower=lower))
    if shape == "overlap":
        lines.append(hex_record(start, [(v + 1) & 0xFF for v in data]))
    lines.append(":00000001FF")
    return lines


class Writer:
    """Writes the model as XML, one element per line, remembering each element's line."""

    def __init__(self):
        self.lines = []

    @staticmethod
    def escape(text):
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

    def element(self, name, text):
        self.lines.append("<%s>%s</%s>" % (name, self.escape(text), name))
        return ("el", name, len(self.lines) + self.offset, text)

    def comment(self, text):
        self.lines.append("<!-- %s -->" % text)
        return ("comment", text)

    def open(self, name):
        self.lines.append("<%s>" % name)
        return len(self.lines) + self.offset

    def close(self, name):
        self.lines.append("</%s>" % name)


def shifted(node):
    """The node one line further down."""
    if node[0] != "el":
        return node
    content = node[3]
    if isinstance(content, list):
        content = [shifted(k) for k in content]
    return ("el", node[1], node[2] + 1, content)


def make_case(rng, workdir):
    encoding = rng.choice(["UTF-8", "UTF-8", "windows-1252"])
    version_address = rng.choice([0x0100, 0x4004, 0x0007, rng.randrange(0x10000)])
    main_version = rng.randrange(256)
    disk = {}
    hex_lines = {}
    names_on_disk = set()

    def new_file(exists=True):
        base = "f%d_%d.hex" % (len(names_on_disk), rng.randrange(1000))
        names_on_disk.add(base)
        written = base if rng.random() < 0.8 else base.upper()  # the catalogue may differ in case
        if exists:
            version = main_version if rng.random() < 0.95 else rng.randrange(256)
            lines = hex_file(rng, version_address, version)
            disk[base] = lines
            hex_lines[base.lower()] = lines
        return written

    def name_text():
        words = rng.sample(NAME_WORDS, rng.randrange(1, 4))
        text = " ".join(words)
        if encoding == "windows-1252":
            text = text.encode("cp1252", errors="replace").decode("cp1252")
        return text

    def number_text(value, bad_chance=0.0, form="decimal"):
        if rng.random() < bad_chance:
            return rng.choice(["", "12a", " 7", "0x0x1", "99999999999", "-", "1 2"])
        if form == "hex":
            return "%X" % value if rng.random() < 0.5 else "%04x" % value
        if form == "code" and rng.random() < 0.3:
            return "0x%X" % value
        return str(value)

    bad = rng.random() < 0.15  # this catalogue may stop loading at a bad number
    w = Writer()
    w.offset = 3  # the declaration, a comment and <Veltro> come first
    top = []
    items = ["page0", "addresses", "port", "crc", "password"] + ["device"] * rng.randrange(0, 9)
    if rng.random() < 0.05:
        items += ["device"] * 36
    rng.shuffle(items)
    for item in items:
        if rng.random() < 0.1:
            top.append(w.comment("note"))
        if item == "page0":
            top.append(w.element("page0", new_file(exists=rng.random() < 0.8)))
        elif item == "crc":
            continue  # placed once the checksum is known
        elif item == "password":
            choice = rng.choice(["none", "empty", "right", "wrong", "case"])
            if choice != "none":
                text = {"empty": "", "right": ACCESS_CODE, "wrong": "letmein", "case": ACCESS_CODE.lower()}[choice]
                top.append(w.element("password", text))
        elif item == "addresses":
            line = w.open("addresses")
            kids = []
            order = ["table", "version"] if rng.random() < 0.7 else ["version", "table"]
            for sub in order:
                if sub == "table" and rng.random() < 0.9:
                    kids.append(w.element("table", number_text(rng.randrange(0x10000), 0.1 if bad else 0, "hex")))
                elif sub == "version":
                    kids.append(w.element("version", number_text(version_address, 0.1 if bad else 0, "hex")))
            w.close("addresses")
            top.append(("el", "addresses", line, kids))
        elif item == "port":
            line = w.open("port")
            kids = []
            if rng.random() < 0.7:
                kids.append(w.element("baud", number_text(rng.choice([1200, 9600, 19200, 38400]), 0.1 if bad else 0)))
            if rng.random() < 0.7:
                kids.append(w.element("parity", rng.choice(["none", "odd", "even", "Even", "NONE", "mark"])))
            if rng.random() < 0.7:
                kids.append(w.element("stopbit", number_text(rng.choice([1, 2]), 0.1 if bad else 0)))
            w.close("port")
            top.append(("el", "port", line, kids))
        else:
            line = w.open("device")
            parts = ["name", "code", "files", "image"]
            rng.shuffle(parts)
            if rng.random() < 0.1:
                parts.remove(rng.choice(parts))  # a tag error
            kids = []
            for part in parts:
                if part == "name":
                    kids.append(w.element("name", name_text()))
                elif part == "code":
                    kids.append(w.element("code", number_text(rng.randrange(1, 500), 0.05 if bad else 0, "code")))
                elif part == "image":
                    kids.append(w.element("image", number_text(rng.randrange(9), 0.05 if bad else 0)))
                else:
                    count = 8 if rng.random() < 0.03 else rng.randrange(1, 4)
                    for k in range(count):
                        kids.append(w.element("file", new_file(exists=rng.random() < 0.97)))
                        if k < count - 1 and rng.random() < 0.1:
                            kids.append(w.comment("cut") if rng.random() < 0.5 else w.element("note", "cut"))
            w.close("device")
            top.append(("el", "device", line, kids))

    # The CRC: right for what is fed (worked out from the rest, which it does not
    # change), or wrong; first or last among the elements.
    _, fed = expected_result(top, set(disk), hex_lines)
    crc_text = {"right": "%08X" % fed, "wrong": "%08X" % ((fed + 1) % 2**32), "lower": "%08x" % fed,
                "none": None}[rng.choice(["right", "right", "wrong", "lower", "none"])]
    xml_lines = w.lines
    if crc_text is not None:
        if rng.random() < 0.5:
            xml_lines.insert(0, "<CRC>%s</CRC>" % crc_text)
            top = [("el", "CRC", w.offset + 1, crc_text)] + [shifted(n) for n in top]
        else:
            xml_lines.append("<CRC>%s</CRC>" % crc_text)
            top.append(("el", "CRC", w.offset + len(xml_lines), crc_text))

    head = ['<?xml version="1.0" encoding="%s"?>' % encoding, "<!-- generated -->", "<Veltro>"]
    newline = rng.choice(["\n", "\r\n"])
    text = newline.join(head + xml_lines + ["</Veltro>", ""])
    os.makedirs(os.path.join(workdir, "Device"))
    os.makedirs(os.path.join(workdir, "Files"))
    with open(os.path.join(workdir, "Device", "devices.xml"), "wb") as f:
        f.write(text.encode("utf-8" if encoding == "UTF-8" else "cp1252"))
    for name, lines in disk.items():
        eol = rng.choice(["\n", "\r\n"])
        with open(os.path.join(workdir, "Files", name), "w", newline="") as f:
            f.write(eol.join(lines) + eol)
    expected, _ = expected_result(top, set(disk), hex_lines)
    return expected


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("crvuctl")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--count", type=int, default=150)
    parser.add_argument("--keep", help="write the working directories here and keep them")
    args = parser.parse_args()

    failures = 0
    stopped = 0
    with tempfile.TemporaryDirectory() as tmp:
        root = args.keep or tmp
        for i in range(args.count):
            rng = random.Random(args.seed * 1000 + i)
            workdir = os.path.join(root, "case%03d" % i)
            expected = make_case(rng, workdir)
            run = subprocess.run([args.crvuctl, "info", "--json"], cwd=workdir, capture_output=True)
            try:
                actual = json.loads(run.stdout.decode("utf-8"))
            except ValueError:
                actual = {"unparsable output": run.stdout.decode("utf-8", "replace")}
            want_code = 0 if expected["loaded"] else 1
            stderr_want = "".join("%s: %s\n" % (m["kind"], m["text"]) for m in expected["messages"])
            problems = []
            if run.returncode != want_code:
                problems.append("exit code %d, expected %d" % (run.returncode, want_code))
            if run.stderr.decode("utf-8", "replace") != stderr_want:
                problems.append("stderr:\n%s\nexpected:\n%s" % (run.stderr.decode("utf-8", "replace"), stderr_want))
            for key in sorted(set(expected) | set(actual)):
                if expected.get(key) != actual.get(key):
                    problems.append("%s: got %r, expected %r" % (key, actual.get(key), expected.get(key)))
            stopped += not expected["loaded"]
            if problems:
                failures += 1
                print("case %d (seed %d) in %s:" % (i, args.seed, workdir))
                for p in problems:
                    print("  " + p)
                if failures >= 5:
                    break
    print("%d catalogues checked (%d stopped early), %d differ" % (args.count, stopped, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
