#!/usr/bin/python3
"""Holds the documents to the program they describe.

The exit statuses live in one table, the program's (exit_status.h, printed by
`vemo-stream --help`); docs/cli.md and the man page carry a copy made from
that output, which this script checks, or rewrites with --write. The options
each document names for a subcommand must be the options that subcommand's
--help lists, no more and no fewer; format.md's rate table must say what
the program says of each bandwidth setting; and every link between the
documents must lead to a file and a heading there.

    check_docs.py --program BUILD/tools/vemo-stream/vemo-stream --tree SOURCE [--write]
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

CLI_BEGIN = "<!-- exit statuses: made from `vemo-stream --help` by tests/docs/check_docs.py --write -->"
CLI_END = "<!-- end of exit statuses -->"
MAN_BEGIN = '.\\" exit statuses: made from vemo-stream --help by tests/docs/check_docs.py --write'
MAN_END = '.\\" end of exit statuses'


def help_text(program, *words):
    done = subprocess.run([program, *words, "--help"], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit(f"{program} {' '.join(words)} --help exited with {done.returncode}: {done.stderr}")
    return done.stdout


def section(text, title):
    """The lines of a help section ("Options:", "Exit status:") up to the next blank line."""
    lines = text.splitlines()
    if title not in lines:
        return []
    rest = lines[lines.index(title) + 1:]
    return rest[:rest.index("")] if "" in rest else rest


def subcommands(top_help):
    return [line.split()[0] for line in section(top_help, "Subcommands:")]


def exit_statuses(top_help, names):
    """(status, [subcommands], meaning) for each line of the program's table."""
    rows = []
    for line in section(top_help, "Exit status:"):
        number, text = line.split(None, 1)
        commands = []
        head, colon, tail = text.partition(": ")
        if colon and all(word in names for word in head.split(", ")):
            commands, text = head.split(", "), tail
        rows.append((int(number), commands, text))
    if not rows:
        raise SystemExit("vemo-stream --help lists no exit status")
    return rows


def cli_table(rows):
    lines = ["| Status | Subcommands | Meaning |", "|---|---|---|"]
    for number, commands, meaning in rows:
        names = ", ".join(f"`{name}`" for name in commands) or "all"
        lines.append(f"| {number} | {names} | {meaning} |")
    return "\n".join(lines)


def man_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def man_table(rows):
    lines = []
    for number, commands, meaning in rows:
        lines += [".TP", f".B {number}", man_escape((", ".join(commands) + ": " if commands else "") + meaning)]
    return "\n".join(lines)


def between(text, begin, end, name):
    if text.count(begin) != 1 or text.count(end) != 1:
        raise SystemExit(f"{name}: expected one line {begin!r} and one {end!r} around the exit statuses")
    start = text.index(begin) + len(begin)
    return start, text.index(end, start)


def held_to(path, made, begin, end, write, problems):
    text = path.read_text()
    start, stop = between(text, begin, end, path)
    if text[start:stop].strip("\n") == made:
        return
    if write:
        path.write_text(text[:start] + "\n" + made + "\n" + text[stop:])
        print(f"{path}: exit statuses rewritten from the program's table")
    else:
        problems.append(f"{path}: the exit statuses differ from `vemo-stream --help` "
                        "(run tests/docs/check_docs.py --write to make them again)")


def help_options(text):
    """Every option a help text lists but --help itself: {long: short or None}."""
    options = {}
    for line in section(text, "Options:"):
        match = re.match(r"\s+(?:(-\w),)?(--[\w-]+)", line)
        if match and match.group(2) != "--help":
            options[match.group(2)] = match.group(1)
    return options


def cli_options(text, command):
    """The options in the first column of `### Options of `command``'s table."""
    match = re.search(rf"^### Options of `{re.escape(command)}`\n(.*?)(?=^#)", text, re.S | re.M)
    if match is None:
        return None
    options = {}
    for row in re.findall(r"^\| *(`[^|]*)\|", match.group(1), re.M):
        shorts = re.findall(r"(?<![\w-])-\w\b", row)
        for long in re.findall(r"--[\w-]+", row):
            options[long] = shorts[0] if shorts else None
    return options


def man_paragraph(text, command):
    """The man page's paragraph for a subcommand, from its .TP to the next."""
    match = re.search(rf'^\.TP\n\.BI? "?{re.escape(command)}[ "\n](.*?)(?=^\.TP|^\.SH|^\.IP)', text, re.S | re.M)
    return match.group(0) if match else None


def man_options(paragraph):
    return set(re.findall(r"--[\w-]+", paragraph))


def compare(where, documented, listed, problems):
    for name in sorted(set(listed) - set(documented)):
        problems.append(f"{where}: {name} is an option of the program but is not described")
    for name in sorted(set(documented) - set(listed)):
        problems.append(f"{where}: {name} is described but the program has no such option")


def check_options(program, tree, names, problems):
    cli = (tree / "docs/cli.md").read_text()
    man = (tree / "packaging/vemo-stream.1.in").read_text().replace("\\-", "-")
    for command in names:
        listed = help_options(help_text(program, command))
        documented = cli_options(cli, command)
        if documented is None:
            problems.append(f"docs/cli.md: no section \"### Options of `{command}`\"")
        else:
            compare(f"docs/cli.md, options of {command}", documented, listed, problems)
            for long, short in listed.items():
                if long in documented and documented[long] != short:
                    problems.append(f"docs/cli.md, options of {command}: {long} is {short} for short, "
                                    f"not {documented[long]}")
        paragraph = man_paragraph(man, command)
        if paragraph is None:
            problems.append(f"packaging/vemo-stream.1.in: no paragraph for {command}")
        else:
            compare(f"packaging/vemo-stream.1.in, {command}", man_options(paragraph), listed, problems)
    top = help_options(help_text(program))
    options = re.search(r"^\.SH OPTIONS\n(.*?)(?=^\.SH)", man, re.S | re.M)
    described = man_options(options.group(1)) - {"--help"} if options else set()
    compare("packaging/vemo-stream.1.in, OPTIONS", described, top, problems)


def check_rates(program, tree, problems):
    """format.md's table against the rate the program gives each setting."""
    text = (tree / "docs/format.md").read_text()
    rows = re.findall(r"^\| (\d+) (?:to (\d+) )?[^|]*\| (\d+) \| (\d+) \| ([\d.]+) \| ([\d.]+) \| ([\d.]+) \| ([\d.]+) \|$",
                      text, re.M)
    if len(rows) != 16:
        problems.append(f"docs/format.md: the rate table has {len(rows)} rows of the 16 bandwidth codes")
    for low, high, code, mbps, mibps, mode1, mode2, mode3 in rows:
        for setting in {low, high or low}:
            said = subprocess.run([program, "capture", "--print-args", "--duration", "1s", "-b", setting,
                                   "-o", "/dev/null"], capture_output=True, text=True, timeout=60).stderr
            found = re.search(r"\(code (\d+): nominally (\d+) MB/s, ([\d.]+) MiB/s\)", said)
            if found is None or found.groups() != (code, mbps, mibps):
                problems.append(f"docs/format.md: bandwidth {setting} is code {code} at {mbps} MB/s "
                                f"({mibps} MiB/s) there, but the program says: {said.strip()}")
        rate = int(mbps)
        for mode, per_byte, value in ((1, 1 / 2, mode1), (2, 3 / 8, mode2), (3, 1 / 4, mode3)):
            if abs(float(value) - rate * per_byte) > 1e-9:
                problems.append(f"docs/format.md: mode {mode} at {rate} MB/s is {rate * per_byte} MS/s, not {value}")


def heading_anchors(text):
    """The anchors a Markdown renderer gives the headings: lower case, spaces as hyphens, no punctuation."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return {re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
            for title in re.findall(r"^#+ (.*)$", text, re.M)}


def check_links(tree, problems):
    """Every link between the documents leads to a file, and to a heading there."""
    for document in [tree / "README.md", *sorted((tree / "docs").glob("*.md"))]:
        prose = re.sub(r"^```.*?^```", "", document.read_text(), flags=re.S | re.M)
        for link in re.findall(r"\]\(([^)\s]+)\)", prose):
            if re.match(r"\w+:", link):
                continue
            path, _, anchor = link.partition("#")
            target = (document.parent / path) if path else document
            where = f"{document.relative_to(tree)}: the link {link}"
            if not target.exists():
                problems.append(f"{where} leads to no file")
            elif anchor and target.suffix == ".md" and anchor not in heading_anchors(target.read_text()):
                problems.append(f"{where} names no heading of {target.relative_to(tree)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, type=Path)
    parser.add_argument("--tree", required=True, type=Path)
    parser.add_argument("--write", action="store_true", help="make the exit-status copies again")
    args = parser.parse_args()

    top = help_text(args.program)
    names = subcommands(top)
    rows = exit_statuses(top, names)
    problems = []
    held_to(args.tree / "docs/cli.md", cli_table(rows), CLI_BEGIN, CLI_END, args.write, problems)
    held_to(args.tree / "packaging/vemo-stream.1.in", man_table(rows), MAN_BEGIN, MAN_END, args.write, problems)
    check_options(args.program, args.tree, names, problems)
    check_rates(args.program, args.tree, problems)
    check_links(args.tree.resolve(), problems)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(f"{len(rows)} exit statuses and the options of {len(names)} subcommands agree with the program")
    return 0


if __name__ == "__main__":
    sys.exit(main())
