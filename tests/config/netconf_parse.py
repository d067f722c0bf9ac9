#!/usr/bin/env python3
"""Independent reader of the network files: prints what ifupdown or dhcpcd would see.

interfaces: one line per stanza, then its options sorted ("  key value").
dhcpcd:     "global N" (count of global options), then per interface block its
            static settings ("  key=value"). Exit 1 with a message on a malformed file.
"""
import sys


def interfaces(path):
    out = []
    cur = None
    for raw in open(path, encoding="ascii"):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        words = line.split()
        key = words[0]
        if key in ("auto",) or key.startswith("allow-"):
            out.append("%s %s" % (key, " ".join(words[1:])))
            cur = None
        elif key == "iface":
            if len(words) != 4 or words[2] != "inet" or words[3] not in ("dhcp", "static", "manual", "loopback"):
                sys.exit("bad iface line: " + line)
            cur = []
            out.append(("iface", words[1], words[3], cur))
        else:
            if cur is None:
                sys.exit("option outside an iface stanza: " + line)
            if len(words) != 2:
                sys.exit("option without exactly one value: " + line)
            cur.append("  %s %s" % (words[0], words[1]))
    for item in out:
        if isinstance(item, tuple):
            print("iface %s %s" % (item[1], item[2]))
            for opt in sorted(item[3]):
                print(opt)
        else:
            print(item)


def dhcpcd(path):
    globals_count = 0
    blocks = []
    for raw in open(path, encoding="ascii"):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        words = line.split(None, 1)
        if words[0] == "interface":
            blocks.append((words[1], []))
        elif words[0] == "static":
            if not blocks or "=" not in words[1]:
                sys.exit("bad static line: " + line)
            blocks[-1][1].append("  " + words[1])
        elif blocks:
            sys.exit("unexpected option in an interface block: " + line)
        else:
            globals_count += 1
    print("global %d" % globals_count)
    for name, opts in blocks:
        print("interface " + name)
        for opt in opts:
            print(opt)


if __name__ == "__main__":
    {"interfaces": interfaces, "dhcpcd": dhcpcd}[sys.argv[1]](sys.argv[2])
