#!/usr/bin/python3
"""Installs the build into a staging prefix, as a user does, and uses what
was installed the way other projects do: a CMake project with
find_package(vemostream), a build through pkg-config, the host program, a
Windows host linked against each import library, and the packages CPack
makes of it.

    install_test.py --build DIR --source DIR --work DIR --version X.Y.Z
                    [--runner WINE_RUN --sim-dll FILE] CASE

With --runner the build is the Windows one and its programs run under wine.
Standard library only."""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from process_helpers import text  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "consumer")
BUFFER = 4 << 20
TIMEOUT = 300
LOSSLESS = {"boards": [{"data": {"mode": "lossless"}}]}
EXPORTS = ["PCI_Status", "RunStream", "StopStream", "TransferringData"]

# What lintian may still say of the .debs, each with its reason (the README's
# install section says the same). Any other warning, and every error, fails.
LINTIAN_EXPLAINED = {
    # lib/pkgconfig, where the install puts it, not a multiarch folder.
    "pkg-config-unavailable-for-cross-compilation": "the .pc file is in lib/pkgconfig",
    # ldconfig runs through dpkg's trigger; the scripts are there only so
    # that CPack writes no ldconfig call of its own.
    "maintainer-script-empty": "postinst and postrm do nothing",
}

failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}" + (f"\n{detail}" if detail else ""), flush=True)


def run(cmd, env=None, cwd=None):
    p = subprocess.run(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    return p.returncode, text(p.stdout), text(p.stderr)


def must(cmd, what, **kw):
    rc, out, err = run(cmd, **kw)
    if rc != 0:
        print(f"FAIL: {what}: {' '.join(cmd)} exited {rc}\n{out}\n{err}", flush=True)
        sys.exit(1)
    return out


class Stage:
    def __init__(self, opts):
        self.opts = opts
        self.wine = opts.runner is not None
        self.work = opts.work
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.prefix = self.path("stage")

    def path(self, *names):
        return os.path.join(self.work, *names)

    def install(self, prefix=None, component=None):
        cmd = ["cmake", "--install", self.opts.build, "--prefix", prefix or self.prefix]
        if component:
            cmd += ["--component", component]
        must(cmd, "cmake --install")

    def files(self, prefix=None):
        root = prefix or self.prefix
        found = set()
        for folder, _, names in os.walk(root):
            for name in names:
                found.add(os.path.relpath(os.path.join(folder, name), root))
        return found

    def env(self, extra=None):
        env = dict(os.environ)
        env["VEMO_SIM_CONFIG"] = self.path("lossless.json")
        with open(env["VEMO_SIM_CONFIG"], "w") as f:
            json.dump(LOSSLESS, f)
        if not self.wine:
            env["TMPDIR"] = self.path()
        env.update(extra or {})
        return env

    def command(self, program, args=()):
        return ([self.opts.runner] if self.wine else []) + [program] + list(args)


def loaded_library(stage, cmd, cwd=None):
    """Runs `cmd` with the dynamic loader telling what it loads: the exit
    status, the file it gave for libvemostream.so.1 (its real path), and
    what the program printed (standard output first)."""
    rc, out, err = run(cmd, env=stage.env({"LD_DEBUG": "files"}), cwd=cwd)
    found = re.findall(r"calling init: (\S*libvemostream\.so\S*)", err)
    return rc, os.path.realpath(found[0]) if found else None, out + err


def check_capture(stage, cmd, output, what, cwd=None, installed=None):
    """The consumer's capture of one buffer; on Linux also that it ran on the
    library under `installed`."""
    if installed is not None:
        rc, where, out = loaded_library(stage, cmd, cwd)
        check(where is not None and where.startswith(os.path.realpath(installed) + "/"),
              f"{what}: runs on the installed library", f"loaded {where}")
    else:
        rc, out, err = run(cmd, env=stage.env(), cwd=cwd)
        out += err
    check(rc == 0 and "RunStream: 4," in out, f"{what}: captures one buffer", f"exit {rc}\n{out}")
    size = os.path.getsize(output) if os.path.exists(output) else -1
    check(size == BUFFER, f"{what}: the file holds one 4 MiB buffer", f"size {size}")


def doc_files(source, folder):
    """The README and what its links lead to, as installed in folder: every
    file of docs/ and the two minimal hosts docs/library.md links."""
    pages = {f"{folder}/docs/{name}" for name in os.listdir(os.path.join(source, "docs"))}
    return {f"{folder}/README.md"} | pages | {f"{folder}/examples/minimal_host.{x}" for x in ("c", "py")}


def check_doc_links(prefix, folder):
    """Every relative link of the installed pages leads to an installed file."""
    broken = []
    for top, _, names in os.walk(os.path.join(prefix, folder)):
        for name in (n for n in names if n.endswith(".md")):
            page = os.path.join(top, name)
            with open(page, encoding="utf-8") as f:
                targets = re.findall(r"\]\(([^)#\s]+)[^)]*\)", f.read())
            broken += [f"{os.path.relpath(page, prefix)} -> {t}" for t in targets
                       if not re.match(r"[a-z]+:", t) and not os.path.exists(os.path.join(top, t))]
    check(not broken, f"every link of the pages installed in {folder} leads to an installed file", str(broken))


# ---------------------------------------------------------------- Linux


def case_layout(s):
    """The files, the SONAME, the links, the run path, the version."""
    s.install()
    v = s.opts.version
    major = v.split(".")[0]
    expected = {
        f"lib/libvemostream.so.{v}", f"lib/libvemostream.so.{major}", "lib/libvemostream.so",
        "include/vemostream.h", "lib/pkgconfig/vemostream.pc",
        "lib/cmake/vemostream/vemostreamConfig.cmake", "lib/cmake/vemostream/vemostreamConfigVersion.cmake",
        "lib/cmake/vemostream/vemostreamTargets.cmake", "bin/vemo-stream", "share/man/man1/vemo-stream.1.gz",
        "share/bash-completion/completions/vemo-stream",
        "lib/python3/dist-packages/vemostream/__init__.py", "lib/python3/dist-packages/vemostream/host.py",
    } | {f"share/doc/{package}/{name}" for package in DEB_PACKAGES for name in ("copyright", "changelog.gz")}
    expected |= doc_files(s.opts.source, "share/doc/vemo-stream")
    files = s.files()
    check(expected <= files, "every file is installed", f"missing {sorted(expected - files)}")
    check_doc_links(s.prefix, "share/doc/vemo-stream")
    lib = os.path.join(s.prefix, "lib")
    check(os.readlink(os.path.join(lib, "libvemostream.so")) == f"libvemostream.so.{major}"
          and os.readlink(os.path.join(lib, f"libvemostream.so.{major}")) == f"libvemostream.so.{v}",
          "the development link and the SONAME link point down the chain")
    dynamic = must(["readelf", "-d", os.path.join(lib, f"libvemostream.so.{v}")], "readelf")
    check(f"Library soname: [libvemostream.so.{major}]" in dynamic, "the SONAME carries the major version", dynamic)
    program = os.path.join(s.prefix, "bin", "vemo-stream")
    dynamic = must(["readelf", "-d", program], "readelf")
    check("Library runpath: [$ORIGIN/../lib]" in dynamic, "the installed program's run path is ../lib alone",
          dynamic)
    rc, out, err = run([program, "--version"])
    check(rc == 0 and out.strip() == f"vemo-stream {v}", "vemo-stream --version shows the version", out + err)
    rc, out, err = run(["man", "-l", "-P", "cat", os.path.join(s.prefix, "share/man/man1/vemo-stream.1.gz")],
                       env=dict(os.environ, MANWIDTH="80"))
    check(rc == 0 and "vemo-stream" in out and "SUBCOMMANDS" in out and f"vemo-stream {v}" in out,
          "the man page renders, with the version", out + err)
    pc = open(os.path.join(lib, "pkgconfig", "vemostream.pc")).read()
    check(f"Version: {v}\n" in pc, "the pkg-config file has the version", pc)
    header = open(os.path.join(s.prefix, "include", "vemostream.h")).read()
    macros = [re.search(rf"^#define VEMOSTREAM_VERSION_{part} (\d+)$", header, re.M) for part in
              ("MAJOR", "MINOR", "PATCH")]
    check(all(macros) and ".".join(m.group(1) for m in macros) == v, "the header's version macros are the version",
          str(macros))
    check_python_import(s, os.path.join(s.prefix, "lib", "python3", "dist-packages"))


def check_python_import(s, folder):
    """The package imports from `folder` alone, with its sigmf and plot."""
    script = "import vemostream; print(vemostream.__file__, vemostream.sigmf.__name__, vemostream.plot.__name__)"
    rc, out, err = run(["/usr/bin/python3", "-B", "-c", script], cwd=s.path(),
                       env=dict(os.environ, PYTHONPATH=folder, PYTHONNOUSERSITE="1"))
    check(rc == 0 and out.split() == [os.path.join(folder, "vemostream", "__init__.py"), "vemostream.sigmf",
                                      "vemostream.plot"], f"import vemostream from {folder}", out + err)


def case_python_path(s):
    """The Python package goes where VEMO_PYTHON_INSTALL_DIR says: a build
    configured with it (the package's files need nothing built) installs
    there, and the package imports from there."""
    build, folder = s.path("build"), s.path("python-here")
    must(["cmake", "-S", s.opts.source, "-B", build, "-G", "Ninja", "-DVEMO_BUILD_TESTS=OFF",
          f"-DVEMO_PYTHON_INSTALL_DIR={folder}"], "configure with VEMO_PYTHON_INSTALL_DIR")
    must(["cmake", "--build", build, "--target", "vemo_changelog"], "build the changelog")
    must(["cmake", "--install", build, "--prefix", s.prefix, "--component", "Python"], "cmake --install Python")
    check(os.path.isfile(os.path.join(folder, "vemostream", "host.py")), "the package is in the folder set")
    check_python_import(s, folder)


def case_host_program(s):
    """The installed program loads the library installed with it, and the
    build's program the build's, both without --library."""
    s.install()
    program = os.path.join(s.prefix, "bin", "vemo-stream")
    capture = s.path("installed.bin")
    rc, where, out = loaded_library(s, [program, "capture", "-q", "-s", "1", "-o", capture])
    check(rc == 0 and os.path.getsize(capture) == BUFFER, "the installed vemo-stream captures", out)
    check(where is not None and where.startswith(os.path.realpath(os.path.join(s.prefix, "lib")) + "/"),
          "the installed vemo-stream loads the installed library", f"loaded {where}")

    built = os.path.join(s.opts.build, "tools", "vemo-stream", "vemo-stream")
    rc, where, out = loaded_library(s, [built, "status"])
    check(rc == 0 and "4.08" in out, "the build's vemo-stream reports the link", out)
    check(where is not None and where.startswith(os.path.realpath(os.path.join(s.opts.build, "src")) + "/"),
          "the build's vemo-stream loads the build's library", f"loaded {where}")

    completion = os.path.join(s.prefix, "share/bash-completion/completions/vemo-stream")
    script = (f'source "{completion}"; COMP_WORDS=("{program}" ca); COMP_CWORD=1; _vemo_stream; '
              'echo "${COMPREPLY[*]}"; '
              f'COMP_WORDS=("{program}" capture --si); COMP_CWORD=2; _vemo_stream; echo "${{COMPREPLY[*]}}"')
    rc, out, err = run(["bash", "-c", script])
    check(out.split("\n")[:2] == ["capture", "--size"], "the bash completion completes a subcommand and an option",
          out + err)


def consumer_build(s, folder, extra=()):
    build = s.path(folder)
    must(["cmake", "-S", CONSUMER, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={s.prefix}",
          f"-DVEMO_EXPECTED_VERSION={s.opts.version}"] + list(extra), "configure the find_package project")
    must(["cmake", "--build", build], "build the find_package project")
    return build


def case_find_package(s):
    s.install()
    build = consumer_build(s, "find-package")
    check_capture(s, [os.path.join(build, "vemo-consumer"), s.path("find-package.bin")], s.path("find-package.bin"),
                  "find_package", installed=os.path.join(s.prefix, "lib"))
    # A request for a newer major version than the one installed is refused.
    next_major = int(s.opts.version.split(".")[0]) + 1
    rc, out, err = run(["cmake", "-S", CONSUMER, "-B", s.path("too-new"), "-G", "Ninja",
                        f"-DCMAKE_PREFIX_PATH={s.prefix}", f"-DVEMO_EXPECTED_VERSION={next_major}.0"])
    check(rc != 0 and "vemostream" in out + err, "find_package refuses the next major version", out + err)


def case_pkg_config(s):
    s.install()
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(s.prefix, "lib", "pkgconfig"))
    check(must(["pkg-config", "--modversion", "vemostream"], "pkg-config", env=env).strip() == s.opts.version,
          "pkg-config gives the version")
    flags = must(["pkg-config", "--cflags", "--libs", "vemostream"], "pkg-config", env=env).split()
    libdir = must(["pkg-config", "--variable=libdir", "vemostream"], "pkg-config", env=env).strip()
    consumer = s.path("pkg-config-consumer")
    must(["cc", "-o", consumer, os.path.join(CONSUMER, "consumer.c")] + flags + [f"-Wl,-rpath,{libdir}"],
         "build with pkg-config's flags")
    check_capture(s, [consumer, s.path("pkg-config.bin")], s.path("pkg-config.bin"), "pkg-config",
                  installed=os.path.join(s.prefix, "lib"))


def lintian_tags(output):
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^([EW]): [\w.+-]+: (\S+)", output, re.M)]


# The packages, as Debian splits a library: package -> architecture, the
# names Depends must give with a version (">=" from dpkg-shlibdeps, "=" for
# the project's own packages), what each holds (one file of each kind).
DEB_PACKAGES = {
    "libvemostream1": ("amd64", {"libc6": ">=", "libstdc++6": ">="},
                       ["usr/lib/libvemostream.so.1", "usr/lib/libvemostream.so.{v}"]),
    "libvemostream-dev": ("amd64", {"libvemostream1": "="},
                          ["usr/include/vemostream.h", "usr/lib/libvemostream.so", "usr/lib/pkgconfig/vemostream.pc",
                           "usr/lib/cmake/vemostream/vemostreamConfig.cmake"]),
    "vemo-stream": ("amd64", {"libvemostream1": "=", "libssl3": ">=", "libc6": ">="},
                    ["usr/bin/vemo-stream", "usr/share/man/man1/vemo-stream.1.gz",
                     "usr/share/bash-completion/completions/vemo-stream", "usr/share/doc/vemo-stream/README.md",
                     "usr/share/doc/vemo-stream/docs/cli.md", "usr/share/doc/vemo-stream/docs/tone-capture.png",
                     "usr/share/doc/vemo-stream/examples/minimal_host.c"]),
    "python3-vemostream": ("all", {"libvemostream1": "=", "vemo-stream": "="},
                           ["usr/lib/python3/dist-packages/vemostream/__init__.py",
                            "usr/lib/python3/dist-packages/vemostream/host.py"]),
}


def case_deb(s):
    """The four .debs: names and versions, each one's files and no other's,
    their dependencies, lintian's verdict. Installing them is
    deb_system_test.sh's, as root."""
    must(["cpack", "--config", os.path.join(s.opts.build, "CPackConfig.cmake"), "-G", "DEB", "-B", s.path("deb")],
         "cpack -G DEB")
    v = s.opts.version
    debs = {p: s.path("deb", f"{p}_{v}_{arch}.deb") for p, (arch, _, _) in DEB_PACKAGES.items()}
    made = sorted(n for n in os.listdir(s.path("deb")) if n.endswith(".deb"))
    check(made == sorted(os.path.basename(d) for d in debs.values()), "the four packages, named by the version",
          str(made))
    owners = {}
    for package, (arch, depends, holds) in DEB_PACKAGES.items():
        deb = debs[package]
        if not os.path.exists(deb):
            continue
        field = lambda name: must(["dpkg-deb", "-f", deb, name], "dpkg-deb").strip()  # noqa: E731
        check((field("Package"), field("Version"), field("Architecture")) == (package, v, arch),
              f"{package}: its name, the project's version, {arch}")
        said = field("Depends")
        for needed, relation in depends.items():
            check(re.search(rf"(^|, ){re.escape(needed)} \({relation} ", said) is not None,
                  f"{package}: Depends names {needed} ({relation} ...)", said)
        listing = must(["dpkg-deb", "-c", deb], "dpkg-deb -c")
        files = {line.split()[5].lstrip("./") for line in listing.splitlines() if not line.startswith("d")}
        for name in holds:
            check(name.format(v=v) in files, f"{package} holds {name.format(v=v)}", str(sorted(files)))
        for name in files:
            owners.setdefault(name, []).append(package)
        check(f"usr/share/doc/{package}/copyright" in files, f"{package} has its copyright file")
    shared = {name: who for name, who in owners.items() if len(who) > 1}
    check(not shared, "no file is in two packages", str(shared))
    check(dpkg_field(debs["vemo-stream"], "Recommends") == "bash-completion", "vemo-stream recommends bash-completion")
    rc, out, err = run(["lintian", "--tag-display-limit", "0"] + [d for d in debs.values() if os.path.exists(d)])
    tags = lintian_tags(out + err)
    errors = [t for t in tags if t[0] == "E"]
    check(not errors, "lintian finds no error", out + err)
    unexplained = sorted({tag for kind, tag in tags if kind == "W" and tag not in LINTIAN_EXPLAINED})
    check(not unexplained, "lintian's warnings are all explained", "\n".join(unexplained))


def dpkg_field(deb, name):
    return must(["dpkg-deb", "-f", deb, name], "dpkg-deb").strip() if os.path.exists(deb) else None


# ---------------------------------------------------------------- Windows


def pe_exports(path):
    out = must(["x86_64-w64-mingw32-objdump", "-p", path], "objdump")
    table = out.split("[Ordinal/Name Pointer] Table")[1] if "[Ordinal/Name Pointer] Table" in out else ""
    return sorted(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", table, re.M))


def archive_symbols(path):
    """The external symbols an import library defines, by kind (T code, I
    import), without the descriptor's own head and name symbols."""
    out = must(["x86_64-w64-mingw32-nm", "--defined-only", "--extern-only", path], "nm")
    symbols = re.findall(r"^[0-9a-f]+ ([A-Z]) (\S+)$", out, re.M)
    return sorted(name for kind, name in symbols
                  if not (name.startswith("_head_") or name.endswith("_iname") or name.startswith("__NULL_IMPORT")
                          or name.startswith("__IMPORT_DESCRIPTOR") or "_NULL_THUNK_DATA" in name))


def version_resource(dll):
    """major, minor, patch of the file version in the DLL's VS_FIXEDFILEINFO
    (after its signature and structure version: the high and low words)."""
    data = open(dll, "rb").read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    high, low = struct.unpack_from("<II", data, at + 8)
    return high >> 16, high & 0xFFFF, low >> 16


def case_layout_windows(s):
    """The files, the stand-in DLL only on request, and both import libraries
    naming exactly the DLL's four exports."""
    s.install()
    expected = {"bin/vemostream.dll", "bin/vemo-stream.exe", "include/vemostream.h", "lib/libvemostream.dll.a",
                "lib/vemostream.lib", "lib/pkgconfig/vemostream.pc", "lib/cmake/vemostream/vemostreamConfig.cmake",
                "lib/cmake/vemostream/vemostreamConfigVersion.cmake", "lib/cmake/vemostream/vemostreamTargets.cmake",
                "bin/vemostream/__init__.py", "bin/vemostream/host.py"}
    expected |= doc_files(s.opts.source, "share/doc/vemostream")
    files = s.files()
    check(expected <= files, "every file is installed", f"missing {sorted(expected - files)}")
    check_doc_links(s.prefix, "share/doc/vemostream")
    check("bin/vemostream-sim.dll" not in files, "the stand-in DLL is not installed by default")
    s.install(component="Simulator")
    check(s.files() - files == {"bin/vemostream-sim.dll"}, "the Simulator component adds the stand-in DLL alone",
          str(sorted(s.files() - files)))

    dll = os.path.join(s.prefix, "bin", "vemostream.dll")
    check(pe_exports(dll) == EXPORTS, "the DLL exports the four", str(pe_exports(dll)))
    with open(os.path.join(s.opts.source, "packaging", "vemostream.def")) as f:
        listed = sorted(line.strip() for line in f.read().split("EXPORTS", 1)[1].splitlines()
                        if line.strip() and not line.strip().startswith(";"))
    check(listed == EXPORTS, "the .def lists the DLL's exports", str(listed))
    both = sorted(EXPORTS + ["__imp_" + name for name in EXPORTS])
    for name in ["vemostream.lib", "libvemostream.dll.a"]:
        symbols = archive_symbols(os.path.join(s.prefix, "lib", name))
        check(symbols == both, f"{name}: its members define the four exports and nothing else", str(symbols))
        members = must(["x86_64-w64-mingw32-ar", "t", os.path.join(s.prefix, "lib", name)], "ar")
        check(s.work not in members and s.opts.build not in members, f"{name}: no build path in member names",
              members)
    image = must(["x86_64-w64-mingw32-objdump", "-p", dll], "objdump")
    major, minor = s.opts.version.split(".")[:2]
    check(re.search(rf"MajorImageVersion\s+{major}\n", image) and re.search(rf"MinorImageVersion\s+{minor}\n", image),
          "the DLL's image header has the version")
    check(version_resource(dll) == tuple(int(n) for n in s.opts.version.split(".")),
          "the DLL's version resource has the version", str(version_resource(dll)))
    rc, out, err = run(s.command(os.path.join(s.prefix, "bin", "vemo-stream.exe"), ["--version"]))
    check(rc == 0 and out.strip() == f"vemo-stream {s.opts.version}", "vemo-stream.exe --version", out + err)


def run_folder(s, name, program):
    """A folder with the program and the stand-in DLL under the product's
    name, which the program imports: the loader finds it beside the program."""
    folder = s.path(name)
    os.makedirs(folder, exist_ok=True)
    shutil.copy(program, folder)
    shutil.copy(s.opts.sim_dll, os.path.join(folder, "vemostream.dll"))
    return os.path.join(folder, os.path.basename(program)), folder


def check_imports_vemostream(program, what):
    out = must(["x86_64-w64-mingw32-objdump", "-p", program], "objdump")
    check(re.search(r"DLL Name: vemostream\.dll", out) is not None, f"{what}: imports vemostream.dll at load", out)


def case_mingw_host(s):
    """A mingw host from find_package, linked against libvemostream.dll.a."""
    s.install()
    toolchain = os.path.join(s.opts.source, "cmake", "mingw-w64-x86_64.cmake")
    build = consumer_build(s, "mingw", [f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"])
    program, folder = run_folder(s, "mingw-run", os.path.join(build, "vemo-consumer.exe"))
    check_imports_vemostream(program, "mingw host")
    check_capture(s, s.command(program, ["mingw.bin"]), os.path.join(folder, "mingw.bin"), "mingw host", cwd=folder)


def case_msvc_lib(s):
    """vemostream.lib taken by a Microsoft-style linker (LLVM's lld-link, with
    its command line and library format): a host with no C runtime at all,
    whose entry point returns the capture's verdict."""
    s.install()
    obj, exe = s.path("msvc-host.obj"), s.path("msvc-host.exe")
    must(["clang", "--target=x86_64-pc-windows-msvc", "-ffreestanding", "-fno-stack-protector", "-O1",
          "-I", os.path.join(s.prefix, "include"), "-c", os.path.join(CONSUMER, "msvc_host.c"), "-o", obj],
         "compile for the Microsoft ABI")
    must(["lld-link", "/nologo", "/nodefaultlib", "/entry:HostEntry", "/subsystem:console", f"/out:{exe}", obj,
          os.path.join(s.prefix, "lib", "vemostream.lib")], "link against vemostream.lib")
    program, folder = run_folder(s, "msvc-run", exe)
    check_imports_vemostream(program, "lld-link host")
    rc, out, err = run(s.command(program), env=s.env(), cwd=folder)
    size = os.path.getsize(os.path.join(folder, "msvc-capture.bin")) if os.path.exists(
        os.path.join(folder, "msvc-capture.bin")) else -1
    check(rc == 0 and size == BUFFER, "lld-link host: captures one buffer", f"exit {rc}, size {size}\n{out}{err}")


def case_zip(s):
    must(["cpack", "--config", os.path.join(s.opts.build, "CPackConfig.cmake"), "-G", "ZIP", "-B", s.path("zip")],
         "cpack -G ZIP")
    name = f"vemostream-{s.opts.version}-win64"
    archive = s.path("zip", name + ".zip")
    check(os.path.exists(archive), "the archive is named by the version", str(os.listdir(s.path("zip"))))
    if not os.path.exists(archive):
        return
    names = {n[len(name) + 1:] for n in zipfile.ZipFile(archive).namelist() if not n.endswith("/")}
    for needed in ["bin/vemostream.dll", "bin/vemo-stream.exe", "bin/vemostream/__init__.py", "bin/vemostream/host.py",
                   "include/vemostream.h", "lib/libvemostream.dll.a",
                   "lib/vemostream.lib", "lib/cmake/vemostream/vemostreamConfig.cmake",
                   "lib/pkgconfig/vemostream.pc", "share/doc/vemostream/README.md",
                   "share/doc/vemostream/docs/cli.md", "share/doc/vemostream/examples/minimal_host.c"]:
        check(needed in names, f"the archive holds {needed}", str(sorted(names)))
    check("bin/vemostream-sim.dll" not in names, "the archive leaves the stand-in DLL out")


CASES = {
    "layout": case_layout, "host_program": case_host_program, "find_package": case_find_package,
    "pkg_config": case_pkg_config, "deb": case_deb, "python_path": case_python_path,
    "layout_windows": case_layout_windows, "mingw_host": case_mingw_host, "msvc_lib": case_msvc_lib,
    "zip": case_zip,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--runner")
    parser.add_argument("--sim-dll")
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    CASES[opts.case](Stage(opts))
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
