#!/usr/bin/env python3
"""Runs the commands the README and the pages of docs/ show, as written, and
checks that they print what the pages say they print.

A page shows a session in a ```console block: each line that begins with
"$ " is a command, and the lines after it, up to the next command or the end
of the block, are what a terminal shows for it (standard output and standard
error together, in the order written). Every command must end with status 0.
The commands of one page run in order in one fresh folder that holds build/
as the README's commands expect it (the binary, make_grid and the bundled
example), so a later command may read what an earlier one wrote.

Every link between the pages must lead to a page that exists, and to a
heading of it where it names one.

The README's two commands to start with are also held to what they promise:
the test command is the one .ci/run runs, word for word, and the example
command, less its build step, converts the bundled example.

usage: check_doc_commands.py ELEVPACK MAKE_GRID EXAMPLES_DIR SOURCE_DIR
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

BUILD_STEP = 'cmake -S . -B build && cmake --build build -j "$(nproc)" && '


def console_sessions(text):
    """(line number, command, expected output) for every command of every
    console block, in page order."""
    sessions = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```console":
            i += 1
            continue
        i += 1
        current = None
        while i < len(lines) and lines[i].strip() != "```":
            line = lines[i]
            if line.startswith("$ "):
                current = [i + 1, line[2:], []]
                sessions.append(current)
            elif current is None:
                raise SystemExit(f"line {i + 1}: a console block must begin with a command")
            else:
                current[2].append(line)
            i += 1
        i += 1
    return [(n, command, "".join(l + "\n" for l in out)) for n, command, out in sessions]


def sh_blocks(text):
    return re.findall(r"^```sh\n(.*?)^```$", text, flags=re.M | re.S)


FOLDERS = []


def heading_anchors(text):
    """The anchors a Markdown viewer gives the page's headings."""
    anchors = set()
    for line in text.split("\n"):
        m = re.match(r"#+ (.*)", line)
        if m:
            words = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower())
            anchors.add(words.replace(" ", "-"))
    return anchors


def broken_links(page, text):
    broken = []
    outside_code = re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", outside_code):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.isfile(linked):
            broken.append(target)
        elif anchor and anchor not in heading_anchors(open(linked, encoding="utf-8").read()):
            broken.append(target)
    return broken


def make_folder(elevpack, make_grid, examples):
    folder = tempfile.mkdtemp(prefix="elevpack-docs-")
    FOLDERS.append(folder)
    build = os.path.join(folder, "build")
    os.mkdir(build)
    os.symlink(elevpack, os.path.join(build, "elevpack"))
    os.symlink(make_grid, os.path.join(build, "make_grid"))
    os.symlink(examples, os.path.join(build, "examples"))
    return folder


def run(command, folder):
    env = dict(os.environ, LC_ALL="C")
    done = subprocess.run(["sh", "-c", command], cwd=folder, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def main():
    elevpack, make_grid, examples, source = (os.path.abspath(a) for a in sys.argv[1:5])
    failures = []
    pages = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    for page in pages:
        name = os.path.relpath(page, source)
        text = open(page, encoding="utf-8").read()
        for target in broken_links(page, text):
            failures.append(f"{name}: the link {target} leads nowhere")
        sessions = console_sessions(text)
        if not sessions:
            if name == "README.md":
                failures.append("README.md: the tour shows no console session")
            continue
        folder = make_folder(elevpack, make_grid, examples)
        for line, command, expected in sessions:
            status, shown = run(command, folder)
            if status != 0:
                failures.append(f"{name}:{line}: {command}\nended with status {status}:\n{shown}")
            elif shown != expected:
                failures.append(f"{name}:{line}: {command}\nthe page shows:\n{expected}\nthe run shows:\n{shown}")

    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    blocks = sh_blocks(readme)
    if len(blocks) < 2:
        failures.append("README.md: the two commands to start with are missing")
    else:
        example, tests = blocks[0].rstrip("\n"), blocks[1].rstrip("\n")
        ci = open(os.path.join(source, ".ci", "run"), encoding="utf-8").read().split("\n")
        if tests not in ci:
            failures.append(f"README.md: the test command is not the line .ci/run runs:\n{tests}")
        if not example.startswith(BUILD_STEP) or "\n" in example:
            failures.append(f"README.md: the example command does not start with the build step:\n{example}")
        else:
            folder = make_folder(elevpack, make_grid, examples)
            status, shown = run(example[len(BUILD_STEP):], folder)
            image = os.path.join(folder, "build", "valley.tga")
            expected_tail = f"image: {folder}/build/valley.tga\n"
            size = os.path.getsize(image) if os.path.isfile(image) else None
            if status != 0 or not shown.endswith(expected_tail) or size != 18 + 3 * 600 * 400:
                failures.append(f"README.md: the example command failed (status {status}):\n{shown}")

    for folder in FOLDERS:
        shutil.rmtree(folder, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
